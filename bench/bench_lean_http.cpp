// A lean HTTP/1.1 server of the benchmarks' own: one thread, epoll, kept
// connections, GET and PUT of /setting/<path> on settings held in memory. It
// does nothing a settings service needs beyond that, so that a read against
// it shows what the HTTP part costs at least.
//   bench_lean_http SETTINGS_FILE   ("key=value" lines, no escapes)
// Prints "listening on 127.0.0.1:PORT" once it serves; SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>

#include "kes_io.h"

namespace
{

const char kPrefix[] = "/setting/";

std::unordered_map<std::string, std::string> settings;

struct Connection {
    std::string in;
};

// Answers every whole request in c.in; false when the connection is to close.
bool serve(int fd, Connection &c)
{
    // One pass answers one request, so several sent back to back in one read are all served. What
    // is left incomplete stays in c.in until more bytes arrive.
    for (;;) {
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        size_t bodyLen = 0;
        size_t at = c.in.find("Content-Length:");
        if (at == std::string::npos) at = c.in.find("content-length:");
        // A match past the header's end belongs to a body or a later request and does not count.
        // 15 is the length of "Content-Length:", and strtoul skips the blank after it.
        if (at != std::string::npos && at < end)
            bodyLen = std::strtoul(&c.in[at + 15], nullptr, 10);
        // For "GET /setting/a HTTP/1.1" with no headers end is 23, so the request is whole at 27
        // bytes, plus any body.
        if (c.in.size() < end + 4 + bodyLen) return true;
        size_t sp1 = c.in.find(' ');
        size_t sp2 = c.in.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos || sp2 > end) return false;
        std::string method = c.in.substr(0, sp1);
        std::string target = c.in.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string answer;
        // sizeof counts the closing NUL, hence the - 1: nine characters are compared, and
        // "/setting/bench/k0" leaves the key "bench/k0".
        bool known = target.compare(0, sizeof kPrefix - 1, kPrefix) == 0;
        std::string key = known ? target.substr(sizeof kPrefix - 1) : "";
        if (known && method == "GET") {
            auto it = settings.find(key);
            if (it != settings.end())
                answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
        } else if (known && method == "PUT") {
            settings[key] = c.in.substr(end + 4, bodyLen);
            answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        }
        // Still empty for a foreign target, another method or a key not held. A setting with an
        // empty value does not end up here, as its answer has a header.
        if (answer.empty()) answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        // Drops exactly this request, so that the next pass starts at the first byte of the
        // following one.
        c.in.erase(0, end + 4 + bodyLen);
        if (!kes::send_all(fd, answer, MSG_NOSIGNAL)) return false;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_lean_http SETTINGS_FILE\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    std::string line;
    while (std::getline(file, line)) {
        size_t eq = line.find('=');
        // Only the first '=' splits: "a=b=c" sets a to "b=c". A later line with the same key
        // replaces the earlier one.
        if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one at bind; getsockname then puts it
    // into addr for the line printed below.
    socklen_t len = sizeof addr;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, SOMAXCONN) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("bench_lean_http");
        return 1;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    // Into a pipe stdout is fully buffered, and a reader waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);

    std::map<int, Connection> connections;
    epoll_event events[64];
    char buf[16384];
    for (;;) {
        int n = ::epoll_wait(ep, events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                connections[c];
                continue;
            }
            // One read per event is enough: epoll is level-triggered here and reports the socket
            // again while bytes remain.
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            Connection &c = connections[fd];
            if (got > 0) c.in.append(buf, size_t(got));
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN) || !serve(fd, c)) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                // The kernel reuses descriptor numbers, so a kept entry would hand its leftover
                // bytes to a later connection. The reference c is dead from here on.
                connections.erase(fd);
            }
        }
    }
}
