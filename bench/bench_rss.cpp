// kescfg's resident memory (process KESCFG_PID) right after its start and
// after 1000, 10000 and 50000 reads through it (kes_config_read_typed over the
// settings bench/k0 ... bench/k999). Runs once; the figures are counters in
// KiB. Run it first, on a kescfg that has served nothing yet.
#include "bench_report.h"

#include "cbus.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

const int kSettings = 1000;
const char *g_pid;

// Resident figures of the process in KiB: all its resident pages (shared
// library pages included), its proportional share, and the pages it has
// written that no other process shares (heap, stacks, library data).
struct Resident {
    double rss = -1, pss = -1, own = -1;
};

Resident resident()
{
    std::string path = std::string("/proc/") + g_pid + "/smaps_rollup";
    FILE *f = std::fopen(path.c_str(), "r");
    Resident r;
    if (!f) return r;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Rss:", 4) == 0) r.rss = std::atof(line + 4);
        if (std::strncmp(line, "Pss:", 4) == 0) r.pss = std::atof(line + 4);
        if (std::strncmp(line, "Private_Dirty:", 14) == 0) r.own = std::atof(line + 14);
    }
    std::fclose(f);
    return r;
}

bool read_many(int from, int to)
{
    char name[64], buf[64];
    for (int i = from; i < to; i++) {
        std::snprintf(name, sizeof name, "kescfg.bench.k%d", i % kSettings);
        uint32_t len = 0;
        int32_t type = 0;
        if (kes_config_read_typed(name, buf, sizeof buf, &len, &type) != 0) return false;
    }
    return true;
}

void BM_KescfgRss(benchmark::State &state)
{
    for (auto _ : state) {
        Resident start = resident();
        bool ok = read_many(0, 1000);
        Resident after1000 = resident();
        ok = ok && read_many(1000, 10000);
        Resident after10000 = resident();
        ok = ok && read_many(10000, 50000);
        Resident after50000 = resident();
        if (!ok || start.rss < 0 || after50000.rss < 0) {
            state.SkipWithError("reads or /proc failed");
            break;
        }
        const Resident *at[] = {&start, &after1000, &after10000, &after50000};
        const char *when[] = {"start", "1000", "10000", "50000"};
        for (int i = 0; i < 4; i++) {
            state.counters[std::string("rss_") + when[i] + "_kib"] = at[i]->rss;
            state.counters[std::string("pss_") + when[i] + "_kib"] = at[i]->pss;
            state.counters[std::string("own_") + when[i] + "_kib"] = at[i]->own;
        }
    }
}
BENCHMARK(BM_KescfgRss)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    kesbench::need_env("CBUS_ADDRESS");
    g_pid = kesbench::need_env("KESCFG_PID");
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = cbus_conn_create(loop, "bench-rss");
    if (!conn) return 1;
    kes_config_init_cbus(conn, nullptr);
    int status = kesbench::run_main(argc, argv);
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    return status;
}
