// What farcall's AT shell connection costs against peers that negotiate
// without end. Runs the connection on this thread's loop for --ms
// milliseconds (default 3000) against a peer run by another thread and
// prints "<key> <value>" lines: the CPU time of this thread as a share of
// the time run (percent), and what the connection wrote to the peer:
//   atshell_cpu_pct_mirror     a peer that sends back every request
//   atshell_cpu_pct_flood      a peer that floods option requests and never reads
//   atshell_bytes_to_<peer>    what the connection wrote to it
#include "fdloop.h"
#include "telnet_atshell_internal.h"
#include "telnet_peer.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

double thread_cpu_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wall_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int stop(void *loop)
{
    fdloop_exit(static_cast<_fdloop_t *>(loop), 0);
    return 0;
}

void run(const char *name, farcalltest::TelnetPeer::Role role, const std::string &opening, int ms)
{
    farcalltest::TelnetPeer peer(0, role, opening);
    if (!peer.ok()) {
        std::fprintf(stderr, "bench_atshell_peers: cannot listen\n");
        std::exit(1);
    }
    setenv("FARCALL_ATSHELL_PORT", std::to_string(peer.port()).c_str(), 1);
    // The loops are never destroyed: a loop runs once, and the module keeps
    // its pointer until the shutdown below.
    _fdloop_t *loop = fdloop_init();
    telnet_atshell_init(loop);
    fdloop_timer_add(loop, ms, stop, loop);
    const double cpu0 = thread_cpu_s(), wall0 = wall_s();
    fdloop_loop(loop);
    const double cpu = thread_cpu_s() - cpu0, wall = wall_s() - wall0;
    telnet_atshell_shutdown();
    if (role == farcalltest::TelnetPeer::kFlood) peer.drain();
    std::printf("atshell_cpu_pct_%s %.1f\n", name, 100.0 * cpu / wall);
    std::printf("atshell_bytes_to_%s %zu\n", name, peer.received());
}

} // namespace

int main(int argc, char **argv)
{
    int ms = 3000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--ms") == 0) ms = std::atoi(argv[i + 1]);
    if (ms <= 0) return 2;
    // Connect 50 ms after the start (the reconnect time divided by 100).
    setenv("FARCALL_TIME_SCALE", "100", 1);
    setenv("VORN_LOG", "stderr", 1);
    run("mirror", farcalltest::TelnetPeer::kMirror, "\xff\xfb\x01\xff\xfd\x03", ms);
    run("flood", farcalltest::TelnetPeer::kFlood, "", ms);
    return 0;
}
