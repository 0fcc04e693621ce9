// Another client's reads while one client floods kescfg with writes the
// access rules refuse, and what the flood costs kescfg's memory. Prints
// "<key> <value>" lines for each payload size of the flood (label "20b" for
// 20-byte writes, "4k" for 4 KiB ones):
//   floods_read_p50_ms_<label>, floods_read_p99_ms_<label>
//                         one read of kescfg.bench.k0 by another client
//                         while the flood lasts (milliseconds)
//   floods_reads_<label>  reads during the flood
//   floods_sent_<label>   refused writes the flooder sent (--writes, default
//                         300000), and floods_send_ms_<label> how long that took
//   floods_kescfg_rss_kib_<label>   kescfg's resident memory at the end
//   floods_kescfg_peak_kib          its peak over the whole run (VmHWM)
// and floods_kescfg_rss_kib_start before the first flood. The flooder sends
// raw write signals (no client library window), each to a name of its own
// below kescfg.bench.flood, which the rules file refuses (scripts/
// bench-floods.sh starts kescfg with "* read kescfg."). Needs CBUS_ADDRESS
// and KESCFG_PID.
#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

const char kReadName[] = "kescfg.bench.k0";

long status_kib(const char *pid, const char *key)
{
    std::ifstream status(std::string("/proc/") + pid + "/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

// The flooding child: sends count refused writes of payload bytes of value,
// then writes the time it took (ms) to fd and ends.
[[noreturn]] void flood(long count, size_t bytes, int fd)
{
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "bench-floods") : nullptr;
    if (!conn) _exit(1);
    std::string value(bytes, 'f');
    auto begin = Clock::now();
    for (long i = 0; i < count; ++i) {
        std::string payload(KES_CONFIG_WRITE_HDR_SIZE, '\0');
        kes_config_write_put(&payload[0], KES_CONFIG_TYPE_STRING,
                             static_cast<uint32_t>(value.size()));
        payload += value;
        std::string subject = std::string(KES_CONFIG_PREFIX) + KES_CONFIG_OP_WRITE +
                              ".kescfg.bench.flood" + std::to_string(i);
        cbus_send_signal(conn, subject.c_str(), payload.data(),
                         static_cast<unsigned>(payload.size()));
    }
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
    if (write(fd, &ms, sizeof ms) != sizeof ms) _exit(1);
    _exit(0);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

} // namespace

int main(int argc, char **argv)
{
    long writes = 300000;
    if (argc == 3 && std::strcmp(argv[1], "--writes") == 0) writes = std::atol(argv[2]);
    const char *pid = std::getenv("KESCFG_PID");
    if (!std::getenv("CBUS_ADDRESS") || !pid || writes <= 0) {
        std::fprintf(stderr, "usage: CBUS_ADDRESS=... KESCFG_PID=... bench_floods [--writes N]\n");
        return 2;
    }
    std::printf("floods_kescfg_rss_kib_start %ld\n", status_kib(pid, "VmRSS:"));
    int status = 0;
    struct Run {
        const char *label;
        size_t bytes;
    };
    for (Run run : {Run{"20b", 20}, Run{"4k", 4096}}) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            close(pipefd[0]);
            flood(writes, run.bytes, pipefd[1]);
        }
        close(pipefd[1]);
        _fdloop_t *loop = fdloop_init();
        cbus_conn_t *conn = cbus_conn_create(loop, "bench-floods-reader");
        if (!conn) return 1;
        kes_config_init_cbus(conn, nullptr);
        std::vector<double> took;
        char buf[64];
        // Reads until the flooder has sent everything, and as long again
        // while kescfg works off what it took.
        int child_status = 0;
        bool done = false;
        Clock::time_point end{};
        while (!done || Clock::now() < end) {
            auto begin = Clock::now();
            int rc = kes_config_read_string(kReadName, buf, sizeof buf);
            if (rc != 0) {
                std::fprintf(stderr, "bench_floods: a read gave %d\n", rc);
                status = 1;
                break;
            }
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            if (!done && waitpid(child, &child_status, WNOHANG) == child) {
                done = true;
                end = Clock::now() + std::chrono::milliseconds(1000);
            }
        }
        if (!done) waitpid(child, &child_status, 0);
        long send_ms = -1;
        if (read(pipefd[0], &send_ms, sizeof send_ms) != sizeof send_ms) send_ms = -1;
        close(pipefd[0]);
        std::printf("floods_read_p50_ms_%s %.3f\n", run.label, percentile(took, 0.50));
        std::printf("floods_read_p99_ms_%s %.3f\n", run.label, percentile(took, 0.99));
        std::printf("floods_reads_%s %zu\n", run.label, took.size());
        std::printf("floods_sent_%s %ld\n", run.label, writes);
        std::printf("floods_send_ms_%s %ld\n", run.label, send_ms);
        std::printf("floods_kescfg_rss_kib_%s %ld\n", run.label, status_kib(pid, "VmRSS:"));
        std::fflush(stdout);
        cbus_conn_destroy(conn);
        fdloop_destroy(loop);
    }
    std::printf("floods_kescfg_peak_kib %ld\n", status_kib(pid, "VmHWM:"));
    return status;
}
