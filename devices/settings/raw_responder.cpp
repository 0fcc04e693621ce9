#include "raw_responder.h"
#include "answer_delay.h"
#include "request_log.h"

#include "kes_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace settings
{

namespace
{

// What one request may bring; anything larger ends the connection.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;

struct RawRequest {
    std::string method;
    std::string target;
    std::string body;
};

// Reads more bytes into buf; false at end of stream or on an error.
bool read_more(int fd, std::string &buf)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

size_t content_length(const std::string &head)
{
    static const char name[] = "content-length:";
    std::string lower(head);
    for (auto &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = lower.find(std::string("\r\n") + name);
    if (pos == std::string::npos) return 0;
    pos += 2 + sizeof(name) - 1;
    unsigned long value = std::strtoul(lower.c_str() + pos, nullptr, 10);
    return value > kMaxBodyBytes ? kMaxBodyBytes + 1 : static_cast<size_t>(value);
}

bool read_request(int fd, RawRequest *req)
{
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHeaderBytes || !read_more(fd, buf)) return false;
    }
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    req->method = head.substr(0, sp1);
    req->target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t want = content_length(head);
    if (want > kMaxBodyBytes) return false;
    while (rest.size() < want) {
        if (!read_more(fd, rest)) return false;
    }
    req->body = rest.substr(0, want);
    return true;
}

void serve_connection(int fd, SettingsStore *store, RawOptions options)
{
    RawRequest req;
    if (read_request(fd, &req)) {
        answer_delay_wait();
        std::string key;
        bool is_setting = setting_key(req.target, &key);
        switch (options.mode) {
        case RawMode::drop:
            log_request(req.method, req.target, "dropped", nullptr);
            break;
        case RawMode::hang: {
            log_request(req.method, req.target, "hanging", nullptr);
            std::string ignored;
            while (read_more(fd, ignored))
                ignored.clear();
            break;
        }
        case RawMode::status_line: {
            std::string body;
            if (req.method == "PUT" && is_setting) {
                store->put(key, req.body);
            } else if (is_setting) {
                body = store->get(key).value_or("");
            }
            log_request(req.method, req.target, "raw", req.method == "PUT" ? &req.body : nullptr);
            kes::send_all(fd,
                          options.status_line + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                          MSG_NOSIGNAL);
            break;
        }
        }
    }
    ::close(fd);
}

} // namespace

int raw_listen(int port, int *bound_port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *bound_port = ntohs(addr.sin_port);
    return fd;
}

void raw_serve(int listen_fd, SettingsStore &store, const RawOptions &options)
{
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::thread(serve_connection, fd, &store, options).detach();
    }
}

} // namespace settings
