// The concurrent reference of the benchmarks: the job of a read through
// kescfg (a request on the bus, a GET at the settings service, the value
// back) done by a server that never waits for the service. A cbus provider
// of "bench.conc." on the platform's event loop keeps each request's sender
// context (cbus_store_sender_ctx), sends its GET on a kept non-blocking
// connection of its own and answers from the loop when the answer has come
// (cbus_copy_sender_ctx), so every request waits for its own exchange only.
// A request "bench.conc.<path>" is answered with the body of a GET of
// <path> below KESCFG_SETTINGS_URL behind a 12-byte header, as
// bench_responder's serial chain answers "bench.http.<path>".
// Connections are made as requests need them, up to KES_BENCH_CONC_CONNS
// (default 256); past that, requests wait in arrival order for the next
// free one. Prints "conc ready" once it serves; SIGTERM ends it.
#include "cbus.h"
#include "fdloop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

const char kHead[] = "bench.conc.";
const unsigned kHeaderSize = 12;
const size_t kReadBlock = 65536;
const size_t kAnswerMax = 1u << 20;

_fdloop_t *loop;
cbus_conn_t *bus;
sockaddr_in service{};
std::string hostHeader, basePath;
size_t connMax = 256;

struct Pending {
    cbus_sender_ctx_t *ctx;
    std::string path;
};

struct Conn {
    int fd = -1;
    bool busy = false;
    cbus_sender_ctx_t *ctx = nullptr;
    std::string in;
};

std::vector<std::unique_ptr<Conn>> conns;
std::vector<Conn *> idle;
std::deque<Pending> waiting;

void answer(cbus_sender_ctx_t *ctx, const std::string &body, bool ok)
{
    std::string reply;
    if (ok) {
        reply.assign(kHeaderSize, '\0');
        reply += body;
    }
    cbus_copy_sender_ctx(bus, ctx);
    cbus_send_reply(bus, reply.data(), unsigned(reply.size()));
    cbus_free_sender_ctx(ctx);
}

void drop(Conn *c)
{
    fdloop_fd_unregister(loop, c->fd);
    close(c->fd);
    c->fd = -1;
    if (c->busy) answer(c->ctx, "", false);
    c->busy = false;
    c->ctx = nullptr;
    for (size_t i = 0; i < idle.size(); ++i)
        if (idle[i] == c) {
            idle.erase(idle.begin() + long(i));
            break;
        }
    for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i].get() == c) {
            conns.erase(conns.begin() + long(i));
            break;
        }
}

void start(Conn *c, Pending p);

// A whole answer in c->in: its length from Content-Length, or -1 while it is
// still coming; *body is set once it is whole.
bool take_answer(Conn *c, std::string *body, bool *bad)
{
    size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) {
        *bad = c->in.size() > kAnswerMax;
        return false;
    }
    size_t length = 0;
    bool ok200 = c->in.compare(0, 12, "HTTP/1.1 200") == 0;
    for (size_t at = c->in.find("\r\n") + 2; at < end;) {
        size_t eol = c->in.find("\r\n", at);
        if (strncasecmp(c->in.c_str() + at, "Content-Length:", 15) == 0)
            length = std::strtoul(c->in.c_str() + at + 15, nullptr, 10);
        at = eol + 2;
    }
    if (length > kAnswerMax) {
        *bad = true;
        return false;
    }
    if (c->in.size() < end + 4 + length) return false;
    body->assign(c->in, end + 4, length);
    c->in.erase(0, end + 4 + length);
    *bad = !ok200;
    return true;
}

int on_readable(int fd, void *user)
{
    Conn *c = static_cast<Conn *>(user);
    char buf[kReadBlock];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) {
        drop(c);
        return 0;
    }
    c->in.append(buf, size_t(n));
    if (!c->busy) return 0;
    std::string body;
    bool bad = false;
    if (!take_answer(c, &body, &bad)) {
        if (bad) drop(c);
        return 0;
    }
    answer(c->ctx, body, !bad);
    c->ctx = nullptr;
    c->busy = false;
    if (!waiting.empty()) {
        Pending p = waiting.front();
        waiting.pop_front();
        start(c, p);
    } else {
        idle.push_back(c);
    }
    return 0;
}

// A new kept connection, non-blocking once made (on loopback the connect
// itself ends at once), or null.
Conn *open_conn()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&service), sizeof service) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    if (fdloop_fd_register(loop, fd, on_readable, c.get()) != 0) {
        close(fd);
        return nullptr;
    }
    conns.push_back(std::move(c));
    return conns.back().get();
}

// Sends the GET; the request is short, so a kept connection's empty send
// buffer takes it whole.
void start(Conn *c, Pending p)
{
    std::string req = "GET " + basePath + p.path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n";
    c->busy = true;
    c->ctx = p.ctx;
    ssize_t n = ::send(c->fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (n != ssize_t(req.size())) drop(c);
}

int on_request(void *, const char *subject, const void *, unsigned)
{
    if (std::strncmp(subject, kHead, sizeof kHead - 1) != 0) {
        cbus_send_reply(bus, nullptr, 0);
        return 0;
    }
    Pending p{cbus_store_sender_ctx(bus), subject + sizeof kHead - 1};
    Conn *c = nullptr;
    if (!idle.empty()) {
        c = idle.back();
        idle.pop_back();
    } else if (conns.size() < connMax) {
        c = open_conn();
    }
    if (c)
        start(c, p);
    else
        waiting.push_back(p);
    return 0;
}

// "http://127.0.0.1:PORT/path/" into the service's address and base path.
bool parse_url(const std::string &url)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos) return false;
    hostHeader = url.substr(scheme.size(), slash - scheme.size());
    basePath = url.substr(slash);
    size_t colon = hostHeader.rfind(':');
    std::string host = hostHeader.substr(0, colon);
    int port = colon == std::string::npos ? 80 : std::atoi(hostHeader.c_str() + colon + 1);
    service.sin_family = AF_INET;
    service.sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, host.c_str(), &service.sin_addr) == 1;
}

void on_term(int, void *)
{
    fdloop_exit(loop, 0);
}

} // namespace

int main()
{
    const char *base = std::getenv("KESCFG_SETTINGS_URL");
    if (!std::getenv("CBUS_ADDRESS") || !base || !parse_url(base)) {
        std::fprintf(stderr, "bench_concurrent: needs CBUS_ADDRESS and an http://IP:PORT/ "
                             "KESCFG_SETTINGS_URL\n");
        return 2;
    }
    if (const char *m = std::getenv("KES_BENCH_CONC_CONNS")) connMax = std::strtoul(m, nullptr, 10);
    if (connMax == 0) connMax = 1;
    loop = fdloop_init();
    bus = loop ? cbus_conn_create(loop, "bench-concurrent") : nullptr;
    if (!bus || cbus_conn_set_rx_cb(bus, nullptr, on_request, nullptr) != 0 ||
        cbus_provide(bus, "bench.conc.") != 0) {
        std::fprintf(stderr, "bench_concurrent: cannot serve bench.conc. on the bus\n");
        return 1;
    }
    fdloop_signal_add(loop, SIGTERM, on_term, nullptr);
    std::printf("conc ready\n");
    std::fflush(stdout);
    return fdloop_loop(loop) < 0 ? 1 : 0;
}
