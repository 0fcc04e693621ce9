// Bus round trips, side by side in one run:
//   CbusRoundTrip      an empty cbus request answered at once (our layer on
//                      both ends, through the bus daemon)
//   SdbusRoundTrip     the same method call with plain sd-bus on both ends,
//                      through the same daemon
//   SocketpairPingPong a message to a second process over a Unix socket pair
//                      and back: the physical limit of one round trip here
//   SocketpairRelay    the same through a relay process in the middle, the
//                      four hops a bus round trip makes
// Needs CBUS_ADDRESS; starts bench_responder itself.
#include "bench_child.h"
#include "bench_report.h"

#include "cbus.h"
#include "fdloop.h"
#include "kes_io.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// About the size of an empty cbus request on the wire.
const size_t kPingSize = 128;
const char kEmptySubject[] = "bench.n.0";

cbus_conn_t *g_conn;
sd_bus *g_raw;
int g_ping_fd = -1;  // to the echo process
int g_relay_fd = -1; // to the relay in front of the second echo process
std::vector<pid_t> g_helpers;

pid_t start_helper()
{
    pid_t pid = fork();
    if (pid == 0) prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (pid > 0) g_helpers.push_back(pid);
    return pid;
}

[[noreturn]] void echo_loop(int fd)
{
    char buf[kPingSize];
    while (kes::read_full(fd, buf, sizeof buf) == ssize_t(sizeof buf) &&
           kes::write_all(fd, buf, sizeof buf)) {
    }
    _exit(0);
}

// Passes whole messages between two descriptors as they become readable.
[[noreturn]] void relay_loop(int a, int b)
{
    char buf[kPingSize];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        for (int i = 0; i < 2; i++) {
            if (!fds[i].revents) continue;
            if (kes::read_full(fds[i].fd, buf, sizeof buf) != ssize_t(sizeof buf) ||
                !kes::write_all(fds[1 - i].fd, buf, sizeof buf))
                _exit(0);
        }
    }
}

// Both socket-pair set-ups, made before any bus connection exists.
void start_socket_peers()
{
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp);
    if (start_helper() == 0) {
        close(sp[0]);
        echo_loop(sp[1]);
    }
    close(sp[1]);
    g_ping_fd = sp[0];

    int front[2], back[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, front);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, back);
    if (start_helper() == 0) {
        close(front[0]);
        close(back[0]);
        close(g_ping_fd);
        relay_loop(front[1], back[1]);
    }
    if (start_helper() == 0) {
        close(front[0]);
        close(front[1]);
        close(back[1]);
        close(g_ping_fd);
        echo_loop(back[0]);
    }
    close(front[1]);
    close(back[0]);
    close(back[1]);
    g_relay_fd = front[0];
}

void stop_socket_peers()
{
    close(g_ping_fd);
    close(g_relay_fd);
    for (pid_t pid : g_helpers) {
        int st;
        waitpid(pid, &st, 0);
    }
}

void BM_CbusRoundTrip(benchmark::State &state)
{
    for (auto _ : state) {
        cbus_request_t *h = cbus_send_request(g_conn, kEmptySubject, nullptr, 0);
        void *reply = nullptr;
        int n = cbus_get_reply(g_conn, h, &reply);
        std::free(reply);
        if (n != 0) {
            state.SkipWithError("cbus request failed");
            break;
        }
    }
}
BENCHMARK(BM_CbusRoundTrip)->UseRealTime();

void BM_SdbusRoundTrip(benchmark::State &state)
{
    for (auto _ : state) {
        sd_bus_message *call = nullptr, *reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(g_raw, &call, "org.vorn.Bench.RawResponder1",
                                               "/org/vorn/Cbus", "org.vorn.Cbus", "Request");
        if (r >= 0) r = sd_bus_message_append(call, "s", kEmptySubject);
        if (r >= 0) r = sd_bus_message_append_array(call, 'y', nullptr, 0);
        if (r >= 0) r = sd_bus_call(g_raw, call, 0, &error, &reply);
        const void *data = nullptr;
        size_t size = 0;
        if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &data, &size);
        sd_bus_error_free(&error);
        sd_bus_message_unref(call);
        sd_bus_message_unref(reply);
        if (r < 0) {
            state.SkipWithError("sd-bus call failed");
            break;
        }
    }
}
BENCHMARK(BM_SdbusRoundTrip)->UseRealTime();

void ping_pong(benchmark::State &state, int fd)
{
    char buf[kPingSize] = {1};
    for (auto _ : state) {
        if (!kes::write_all(fd, buf, sizeof buf) ||
            kes::read_full(fd, buf, sizeof buf) != ssize_t(sizeof buf)) {
            state.SkipWithError("peer gone");
            break;
        }
    }
}

void BM_SocketpairPingPong(benchmark::State &state)
{
    ping_pong(state, g_ping_fd);
}
BENCHMARK(BM_SocketpairPingPong)->UseRealTime();

void BM_SocketpairRelay(benchmark::State &state)
{
    ping_pong(state, g_relay_fd);
}
BENCHMARK(BM_SocketpairRelay)->UseRealTime();

sd_bus *open_raw(const char *address)
{
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        std::fprintf(stderr, "bench_bus: cannot open the bus: %s\n", std::strerror(-r));
        std::exit(1);
    }
    return bus;
}

} // namespace

int main(int argc, char **argv)
{
    const char *address = kesbench::need_env("CBUS_ADDRESS");
    start_socket_peers();
    int status;
    {
        kesbench::Child responder({"bench_responder"});
        if (!responder.wait_for("cbus ready") || !responder.wait_for("raw ready")) {
            std::fprintf(stderr, "bench_bus: bench_responder did not start\n");
            return 1;
        }
        _fdloop_t *loop = fdloop_init();
        g_conn = cbus_conn_create(loop, "bench-bus");
        if (!g_conn) return 1;
        g_raw = open_raw(address);
        status = kesbench::run_main(argc, argv);
        sd_bus_flush_close_unref(g_raw);
        cbus_conn_destroy(g_conn);
        fdloop_destroy(loop);
    }
    stop_socket_peers();
    return status;
}
