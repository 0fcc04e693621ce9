// Another client's reads while one client floods kescfg with writes. Prints
// "<key> <value>" lines: the median and the 99th percentile of the time of
// one read of kescfg.bench.k0 (milliseconds) and the number of reads, each
// for three runs of --ms milliseconds (default 3000):
//   fair_read_*_idle      no flood
//   fair_read_*_library   a child writing as fast as it can through the
//                         client library (its write window)
//   fair_read_*_raw       a child sending write signals straight on the bus,
//                         without the window (a foreign client)
// The flood writes kescfg.bench.flood<i % 100>. Needs CBUS_ADDRESS with
// kescfg on it (scripts/bench.sh starts it); the reads go through the
// client library like any program's.
#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

const char kReadName[] = "kescfg.bench.k0";
const int kFloodNames = 100;

// The flooding child: its own loop and connection, made after the fork.
[[noreturn]] void flood(bool raw)
{
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "bench-flood") : nullptr;
    if (!conn) _exit(1);
    kes_config_init_cbus(conn, nullptr);
    for (long i = 0;; ++i) {
        std::string value = std::to_string(i);
        std::string name = "kescfg.bench.flood" + std::to_string(i % kFloodNames);
        if (!raw) {
            kes_config_write_string(name.c_str(), value.c_str());
            continue;
        }
        std::string payload(KES_CONFIG_WRITE_HDR_SIZE, '\0');
        kes_config_write_put(&payload[0], KES_CONFIG_TYPE_STRING,
                             static_cast<uint32_t>(value.size() + 1));
        payload.append(value.c_str(), value.size() + 1);
        std::string subject = std::string(KES_CONFIG_PREFIX) + KES_CONFIG_OP_WRITE + "." + name;
        cbus_send_signal(conn, subject.c_str(), payload.data(),
                         static_cast<unsigned>(payload.size()));
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

// Reads for ms milliseconds; the time of each read in milliseconds, or an
// empty list when one failed.
std::vector<double> reads(int ms)
{
    std::vector<double> took;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buf[64];
    while (Clock::now() < end) {
        auto begin = Clock::now();
        int rc = kes_config_read_string(kReadName, buf, sizeof buf);
        if (rc != 0) {
            std::fprintf(stderr, "bench_fairness: a read gave %d\n", rc);
            return {};
        }
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    return took;
}

void report(const char *label, const std::vector<double> &took)
{
    std::printf("fair_read_p50_ms_%s %.3f\n", label, percentile(took, 0.50));
    std::printf("fair_read_p99_ms_%s %.3f\n", label, percentile(took, 0.99));
    std::printf("fair_reads_%s %zu\n", label, took.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int ms = 3000;
    if (argc == 3 && std::strcmp(argv[1], "--ms") == 0) ms = std::atoi(argv[2]);
    if (!std::getenv("CBUS_ADDRESS") || ms <= 0) {
        std::fprintf(stderr, "usage: CBUS_ADDRESS=... bench_fairness [--ms N]\n");
        return 2;
    }
    struct Run {
        const char *label;
        int flood; // -1 none, 0 library, 1 raw
    };
    int status = 0;
    for (Run run : {Run{"idle", -1}, Run{"library", 0}, Run{"raw", 1}}) {
        pid_t child = -1;
        if (run.flood >= 0) {
            child = fork();
            if (child == 0) flood(run.flood == 1);
        }
        // The reader's connection is made after the fork, so the child has
        // no copy of it.
        _fdloop_t *loop = fdloop_init();
        cbus_conn_t *conn = cbus_conn_create(loop, "bench-fair-reader");
        if (!conn) return 1;
        kes_config_init_cbus(conn, nullptr);
        std::vector<double> took = reads(ms);
        if (took.empty()) status = 1;
        report(run.label, took);
        cbus_conn_destroy(conn);
        fdloop_destroy(loop);
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    return status;
}
