// kescfg's memory over many reads beside its floor. Prints "<key> <KiB>"
// lines: the resident size and the private dirty memory (pages it wrote that
// no other process shares: heap, stacks, library data) of kescfg (process
// KESCFG_PID) at its start and after 1000, 10000 and 100000 reads through it
// (kes_config_read_typed over bench/k0 ... bench/k999), and of the floor
// program (FLOOR_PID, bench_floor) once. Run it on a kescfg that has served
// nothing yet.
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

struct Resident {
    double rss = -1, own = -1;
};

Resident resident(const char *pid)
{
    std::string path = std::string("/proc/") + pid + "/smaps_rollup";
    FILE *f = std::fopen(path.c_str(), "r");
    Resident r;
    if (!f) return r;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Rss:", 4) == 0) r.rss = std::atof(line + 4);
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

void report(const char *who, const Resident &r)
{
    std::printf("rss_%s %.0f\nown_%s %.0f\n", who, r.rss, who, r.own);
}

} // namespace

int main()
{
    kesbench::need_env("CBUS_ADDRESS");
    const char *kescfg = kesbench::need_env("KESCFG_PID");
    const char *floor = kesbench::need_env("FLOOR_PID");
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = cbus_conn_create(loop, "bench-rss");
    if (!conn) return 1;
    kes_config_init_cbus(conn, nullptr);
    report("floor", resident(floor));
    report("start", resident(kescfg));
    const int marks[] = {1000, 10000, 100000};
    int done = 0;
    for (int mark : marks) {
        if (!read_many(done, mark)) {
            std::fprintf(stderr, "bench_rss: reads through kescfg failed\n");
            return 1;
        }
        done = mark;
        report(std::to_string(mark).c_str(), resident(kescfg));
    }
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    return 0;
}
