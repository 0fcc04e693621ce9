// One round of the paired benchmarks on one bus: each case named on the
// command line runs for about --ms milliseconds, in an order shuffled with
// --seed, and prints "<case> <value>" (nanoseconds per operation, or
// operations per second for the throughput cases). scripts/bench.sh runs
// rounds on every bus in random order and pairs the cases of one round, so
// that a ratio compares figures taken moments apart.
//   bench_round [--ms N] [--seed N] CASE...
// Cases:
//   pingpong      128 bytes to an echo process over a Unix socket pair and back
//   p2p           an sd-bus method call to a peer on a socket pair, no daemon
//   cbus          an empty cbus request answered at once (bench_responder)
//   sdbus         the same call with plain sd-bus on both ends, same daemon
//   read          kes_config_read_typed of one setting through kescfg
//   chain         a read request that bench_responder answers after the same
//                 GET (client, bus, a minimal server, HTTP: kescfg's chain
//                 without kescfg's code)
//   curl          the GET from here on one reused libcurl handle
//   plain         the GET written to a kept TCP connection by hand
//   stat          a stat request, which kescfg answers without an exchange
//   readv100      kes_config_readv of 100 settings, per item
//   write         a write signal of one setting until its change signal
//                 arrives here (kescfg's PUT at the service in between)
//   thr_read_N    reads per second of N client processes through kescfg
//   thr_chain_N   the same through the minimal chain
//   thr_conc_N    the same through the concurrent reference
//                 (bench_concurrent: every request's GET outstanding at once)
//   start_kescfg  kescfg's start until it answers, on the bus STARTUP_BUS
//   start_minimal the same for bench_responder
// Needs CBUS_ADDRESS (kescfg on it) and KESCFG_SETTINGS_URL (the service
// kescfg reads from, with bench/k0 ... bench/k999).
//   bench_round --count-reads N
// makes exactly N reads through kescfg from one connection and prints
// nothing: the run of a system call count (strace on kescfg around it).
#include "bench_child.h"
#include "bench_curl.h"
#include "bench_report.h"

#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "kes_config_client.h"
#include "kes_io.h"

#include <curl/curl.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;

const char kName[] = "kescfg.bench.k0";
const char kPath[] = "bench/k0";
const char kStatSubject[] = "kes_config.stat.kescfg.bench.k0";
const uint32_t kValueSize = 64;
const size_t kPingSize = 128;
const unsigned kStartPollMicroseconds = 500;

int g_ms = 300;
cbus_conn_t *g_conn;
sd_bus *g_raw;
std::string g_base;
uint32_t g_value_len;

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "bench_round: %s\n", why.c_str());
    std::exit(1);
}

// Runs op until g_ms have passed (at least 20 times); nanoseconds per op.
double timed(const std::function<bool()> &op, int perOp = 1)
{
    for (int i = 0; i < 5; ++i)
        if (!op()) die("warm-up failed");
    auto start = Clock::now();
    auto until = start + std::chrono::milliseconds(g_ms);
    long n = 0;
    while (n < 20 || Clock::now() < until) {
        if (!op()) die("operation failed");
        ++n;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / double(n) / perOp;
}

// ---- peers made before any bus connection exists ----

int g_ping_fd = -1;
sd_bus *g_p2p;

[[noreturn]] void echo_loop(int fd)
{
    char buf[kPingSize];
    while (kes::read_full(fd, buf, sizeof buf) == ssize_t(sizeof buf) &&
           kes::write_all(fd, buf, sizeof buf)) {
    }
    _exit(0);
}

int on_p2p(sd_bus_message *m, void *, sd_bus_error *)
{
    sd_bus_message *reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', nullptr, 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

const sd_bus_vtable kP2pTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Request", "say", "ay", on_p2p, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

[[noreturn]] void p2p_server(int fd)
{
    sd_bus *bus = nullptr;
    sd_id128_t id;
    sd_id128_randomize(&id);
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
    if (r >= 0) r = sd_bus_set_server(bus, 1, id);
    if (r >= 0) r = sd_bus_set_anonymous(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/vorn/Cbus", "org.vorn.Cbus", kP2pTable,
                                     nullptr);
    while (r >= 0) {
        r = sd_bus_process(bus, nullptr);
        if (r == 0) r = sd_bus_wait(bus, UINT64_MAX);
    }
    _exit(0);
}

pid_t fork_helper()
{
    pid_t pid = fork();
    if (pid == 0) prctl(PR_SET_PDEATHSIG, SIGKILL);
    return pid;
}

void start_peers()
{
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) die("socketpair");
    if (fork_helper() == 0) {
        close(sp[0]);
        echo_loop(sp[1]);
    }
    close(sp[1]);
    g_ping_fd = sp[0];

    int pp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pp) != 0) die("socketpair");
    if (fork_helper() == 0) {
        close(pp[0]);
        close(g_ping_fd);
        p2p_server(pp[1]);
    }
    close(pp[1]);
    int r = sd_bus_new(&g_p2p);
    if (r >= 0) r = sd_bus_set_fd(g_p2p, pp[0], pp[0]);
    if (r >= 0) r = sd_bus_set_anonymous(g_p2p, 1);
    if (r >= 0) r = sd_bus_start(g_p2p);
    if (r < 0) die("peer-to-peer sd-bus");
}

// ---- the cases ----

bool sd_call(sd_bus *bus, const char *destination, const char *subject)
{
    sd_bus_message *call = nullptr, *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &call, destination, "/org/vorn/Cbus",
                                           "org.vorn.Cbus", "Request");
    if (r >= 0) r = sd_bus_message_append(call, "s", subject);
    if (r >= 0) r = sd_bus_message_append_array(call, 'y', nullptr, 0);
    if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
    const void *data = nullptr;
    size_t size = 0;
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &data, &size);
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    return r >= 0;
}

bool cbus_round_trip(cbus_conn_t *conn, const char *subject, const void *req, unsigned len,
                     int want)
{
    cbus_request_t *h = cbus_send_request(conn, subject, req, len);
    void *reply = nullptr;
    int n = cbus_get_reply(conn, h, &reply);
    std::free(reply);
    return want < 0 ? n >= 0 : n == want;
}

bool kescfg_read()
{
    char buf[kValueSize];
    uint32_t len = 0;
    int32_t type = 0;
    return kes_config_read_typed(kName, buf, sizeof buf, &len, &type) == 0 && len == g_value_len;
}

// One read request through bench_responder's GET; conn is the caller's.
bool chain_read(cbus_conn_t *conn)
{
    unsigned char req[KES_CONFIG_READ_REQ_SIZE];
    kes_config_read_req_put(req, kValueSize, KES_CONFIG_TYPE_ANY);
    return cbus_round_trip(conn, (std::string("bench.http.") + kPath).c_str(), req, sizeof req,
                           int(KES_CONFIG_READ_RSP_HDR_SIZE + g_value_len));
}

// The same request through the concurrent reference.
bool conc_read(cbus_conn_t *conn)
{
    unsigned char req[KES_CONFIG_READ_REQ_SIZE];
    kes_config_read_req_put(req, kValueSize, KES_CONFIG_TYPE_ANY);
    return cbus_round_trip(conn, (std::string("bench.conc.") + kPath).c_str(), req, sizeof req,
                           int(KES_CONFIG_READ_RSP_HDR_SIZE + g_value_len));
}

bool kescfg_read_on(cbus_conn_t *conn)
{
    unsigned char req[KES_CONFIG_READ_REQ_SIZE];
    kes_config_read_req_put(req, kValueSize, KES_CONFIG_TYPE_ANY);
    return cbus_round_trip(
        conn, (std::string(KES_CONFIG_PREFIX) + KES_CONFIG_OP_READ + "." + kName).c_str(), req,
        sizeof req, int(KES_CONFIG_READ_RSP_HDR_SIZE + g_value_len));
}

double case_curl()
{
    std::string url = g_base + kPath, header, body;
    CURL *curl = kesbench::curl_get_handle(&header, &body);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    double ns = timed([&] {
        header.clear();
        body.clear();
        long code = 0;
        return curl_easy_perform(curl) == CURLE_OK &&
               curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    });
    curl_easy_cleanup(curl);
    return ns;
}

double case_plain()
{
    // host and port out of "http://127.0.0.1:PORT/..."
    size_t colon = g_base.find(':', 7);
    int port = std::atoi(g_base.c_str() + colon + 1);
    std::string path = g_base.substr(g_base.find('/', colon)) + kPath;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string in;
    char buf[4096];
    double ns = timed([&] {
        if (!kes::write_all(fd, request.data(), request.size())) return false;
        in.clear();
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = in.find("Content-Length: ");
                if (at == std::string::npos) at = in.find("content-length: ");
                size_t body = at != std::string::npos ? std::strtoul(&in[at + 16], nullptr, 10) : 0;
                if (in.size() >= end + 4 + body) return in.compare(0, 12, "HTTP/1.1 200") == 0;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, size_t(n));
        }
    });
    ::close(fd);
    return ns;
}

double case_readv(int n)
{
    std::vector<std::string> names;
    std::vector<std::vector<char>> values(static_cast<size_t>(n), std::vector<char>(kValueSize));
    std::vector<kes_config_item_t> items(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        names.push_back("kescfg.bench.k" + std::to_string(i));
    return timed(
        [&] {
            for (int i = 0; i < n; i++)
                items[size_t(i)] = kes_config_item_t{KES_CONFIG_TYPE_STRING,
                                                     names[size_t(i)].c_str(),
                                                     values[size_t(i)].data(),
                                                     kValueSize,
                                                     0,
                                                     1};
            return kes_config_readv("kescfg", uint32_t(n), items.data()) == 0 &&
                   items[size_t(n - 1)].result == 0;
        },
        n);
}

// ---- client processes for the throughput cases ----

// A client process: connects, makes one read (its sender is then known),
// says "ready", waits for a byte on standard input, then reads for g_ms and
// prints how many reads it made and in how many nanoseconds: against a slow
// service the last read ends well after g_ms.
int client_main(const std::string &kind)
{
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "bench-client") : nullptr;
    if (!conn) return 1;
    auto op = [&] {
        if (kind == "chain") return chain_read(conn);
        if (kind == "conc") return conc_read(conn);
        return kescfg_read_on(conn);
    };
    if (!op()) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    if (::read(0, &go, 1) != 1) return 1;
    auto start = Clock::now();
    auto until = start + std::chrono::milliseconds(g_ms);
    long n = 0;
    while (Clock::now() < until) {
        if (!op()) return 1;
        ++n;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("%ld %.0f\n", n, ns);
    std::fflush(stdout);
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    return 0;
}

struct Spawned {
    pid_t pid;
    int in;  // its standard input
    int out; // its standard output
};

Spawned spawn_self(const std::vector<std::string> &args)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string self = kesbench::self_dir() + "/bench_round";
    std::vector<char *> argv{const_cast<char *>(self.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
}

std::string read_line(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// A subscriber process: one byte on standard output for each change signal
// of kescfg.bench.w.
void on_change(uint32_t count, kes_config_item_t *, void *)
{
    for (uint32_t i = 0; i < count; ++i)
        if (::write(1, "c", 1) != 1) std::exit(1);
}

int subscriber_main()
{
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "bench-subscriber") : nullptr;
    if (!conn || kes_config_init_cbus(conn, nullptr) != 0) return 1;
    kes_config_change_register("kescfg.bench.w", on_change, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    return fdloop_loop(loop) == 0 ? 0 : 1;
}

// The write path: a write signal, kescfg's PUT at the service, and its change
// signal arriving at a subscriber, which tells this process through a pipe.
double case_write()
{
    Spawned sub = spawn_self({"--subscriber"});
    if (read_line(sub.out) != "ready") die("subscriber did not start");
    long i = 0;
    char text[32];
    double ns = timed([&] {
        std::snprintf(text, sizeof text, "w%ld", i++);
        if (kes_config_write_string("kescfg.bench.w", text) != 0) return false;
        pollfd p{sub.out, POLLIN, 0};
        char c;
        return ::poll(&p, 1, 2000) == 1 && ::read(sub.out, &c, 1) == 1;
    });
    kill(sub.pid, SIGTERM);
    close(sub.in);
    close(sub.out);
    int st;
    waitpid(sub.pid, &st, 0);
    return ns;
}

double case_throughput(const std::string &kind, int clients)
{
    std::vector<Spawned> procs;
    for (int i = 0; i < clients; ++i)
        procs.push_back(spawn_self({"--ms", std::to_string(g_ms), "--client", kind}));
    for (auto &p : procs)
        if (read_line(p.out) != "ready") die("client did not start");
    for (auto &p : procs)
        if (::write(p.in, "g", 1) != 1) die("client gone");
    // All reads over the time until the last client ended.
    long total = 0;
    double longest = 0;
    for (auto &p : procs) {
        std::string count = read_line(p.out);
        if (count.empty()) die("client failed");
        char *end = nullptr;
        total += std::strtol(count.c_str(), &end, 10);
        longest = std::max(longest, std::strtod(end, nullptr));
        close(p.in);
        close(p.out);
        int st;
        waitpid(p.pid, &st, 0);
    }
    return longest > 0 ? double(total) * 1e9 / longest : 0;
}

// ---- start-up ----

double case_start(const std::string &program, const char *subject)
{
    const char *address = std::getenv("STARTUP_BUS");
    if (!address) die("STARTUP_BUS is not set");
    std::string saved = kesbench::need_env("CBUS_ADDRESS");
    setenv("CBUS_ADDRESS", address, 1);
    _fdloop_t *loop = fdloop_init();
    cbus_conn_t *conn = loop ? cbus_conn_create(loop, "bench-start") : nullptr;
    if (!conn) die("cannot join the start-up bus");
    const int runs = 5;
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        // Nobody serves the subject between runs.
        auto settle = Clock::now() + std::chrono::seconds(5);
        while (cbus_round_trip(conn, subject, nullptr, 0, -1) && Clock::now() < settle)
            usleep(1000);
        auto start = Clock::now();
        kesbench::Child child({program});
        auto until = start + std::chrono::seconds(10);
        bool up = false;
        // A short pause between tries, so that on one CPU the polling does
        // not take the time the starting program needs.
        while (!(up = cbus_round_trip(conn, subject, nullptr, 0, -1)) && Clock::now() < until)
            usleep(kStartPollMicroseconds);
        if (!up) die(program + " did not start");
        total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    cbus_conn_destroy(conn);
    fdloop_destroy(loop);
    setenv("CBUS_ADDRESS", saved.c_str(), 1);
    return total / runs;
}

double run_case(const std::string &name)
{
    if (name == "pingpong") {
        char buf[kPingSize] = {1};
        return timed([&] {
            return kes::write_all(g_ping_fd, buf, sizeof buf) &&
                   kes::read_full(g_ping_fd, buf, sizeof buf) == ssize_t(sizeof buf);
        });
    }
    if (name == "p2p") return timed([] { return sd_call(g_p2p, nullptr, ""); });
    if (name == "cbus")
        return timed([] { return cbus_round_trip(g_conn, "bench.n.0", nullptr, 0, 0); });
    if (name == "sdbus")
        return timed([] { return sd_call(g_raw, "org.vorn.Bench.RawResponder1", "bench.n.0"); });
    if (name == "read") return timed(kescfg_read);
    // A request that kescfg answers without an exchange.
    if (name == "stat")
        return timed([] { return cbus_round_trip(g_conn, kStatSubject, nullptr, 0, -1); });
    if (name == "chain") return timed([] { return chain_read(g_conn); });
    if (name == "curl") return case_curl();
    if (name == "plain") return case_plain();
    if (name == "readv100") return case_readv(100);
    if (name == "write") return case_write();
    if (name.compare(0, 9, "thr_read_") == 0) return case_throughput("read", std::atoi(&name[9]));
    if (name.compare(0, 10, "thr_chain_") == 0)
        return case_throughput("chain", std::atoi(&name[10]));
    if (name.compare(0, 9, "thr_conc_") == 0) return case_throughput("conc", std::atoi(&name[9]));
    if (name == "start_kescfg") return case_start("kescfg", kStatSubject);
    if (name == "start_minimal") return case_start("bench_responder", "bench.n.0");
    die("unknown case " + name);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> cases;
    unsigned seed = 1;
    std::string client;
    long countReads = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ms" && i + 1 < argc)
            g_ms = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--client" && i + 1 < argc)
            client = argv[++i];
        else if (a == "--count-reads" && i + 1 < argc)
            countReads = std::atol(argv[++i]);
        else if (a == "--subscriber")
            client = "subscriber";
        else
            cases.push_back(a);
    }
    const char *address = kesbench::need_env("CBUS_ADDRESS");
    g_base = kesbench::need_env("KESCFG_SETTINGS_URL");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (client == "subscriber") return subscriber_main();
    if (countReads > 0) {
        _fdloop_t *loop = fdloop_init();
        cbus_conn_t *conn = loop ? cbus_conn_create(loop, "bench-count") : nullptr;
        if (!conn) die("cannot join the bus");
        g_value_len = uint32_t(std::strlen("value-of-setting-0"));
        for (long i = 0; i < countReads; ++i)
            if (!kescfg_read_on(conn)) die("a counted read failed");
        cbus_conn_destroy(conn);
        fdloop_destroy(loop);
        return 0;
    }
    if (!client.empty()) {
        // The clients measure reads of bench/k0; its length is known.
        g_value_len = uint32_t(std::strlen("value-of-setting-0"));
        return client_main(client);
    }

    start_peers();
    kesbench::Child responder({"bench_responder"});
    if (!responder.wait_for("cbus ready") || !responder.wait_for("raw ready"))
        die("bench_responder did not start");
    std::unique_ptr<kesbench::Child> concurrent;
    if (std::any_of(cases.begin(), cases.end(),
                    [](const std::string &c) { return c.compare(0, 9, "thr_conc_") == 0; })) {
        concurrent =
            std::make_unique<kesbench::Child>(std::vector<std::string>{"bench_concurrent"});
        if (!concurrent->wait_for("conc ready")) die("bench_concurrent did not start");
    }
    _fdloop_t *loop = fdloop_init();
    g_conn = cbus_conn_create(loop, "bench-round");
    if (!g_conn) die("cannot join the bus");
    kes_config_init_cbus(g_conn, nullptr);
    int r = sd_bus_new(&g_raw);
    if (r >= 0) r = sd_bus_set_address(g_raw, address);
    if (r >= 0) r = sd_bus_set_bus_client(g_raw, 1);
    if (r >= 0) r = sd_bus_start(g_raw);
    if (r < 0) die("cannot open the bus with sd-bus");
    char buf[kValueSize];
    int32_t type = 0;
    if (kes_config_read_typed(kName, buf, sizeof buf, &g_value_len, &type) != 0)
        die(std::string("kescfg does not serve ") + kName);

    std::mt19937 shuffle(seed);
    std::shuffle(cases.begin(), cases.end(), shuffle);
    for (const auto &name : cases) {
        double value = run_case(name);
        std::printf("%s %.1f\n", name.c_str(), value);
        std::fflush(stdout);
    }
    sd_bus_flush_close_unref(g_raw);
    sd_bus_flush_close_unref(g_p2p);
    cbus_conn_destroy(g_conn);
    fdloop_destroy(loop);
    curl_global_cleanup();
    return 0;
}
