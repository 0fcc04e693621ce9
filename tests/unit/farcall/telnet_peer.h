// A Telnet peer of one connection on a loopback port, run by a thread: one
// that mirrors every request back, or one that floods option requests
// without reading. For the AT shell connection's tests and its benchmark.
#ifndef FARCALL_TELNET_PEER_H
#define FARCALL_TELNET_PEER_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace farcalltest
{

// A peer of one connection on the test's port, run by a thread: it sends
// its opening, then either echoes every byte (a peer that mirrors each request
// back) or floods option requests without reading. It counts what it read.
class TelnetPeer
{
  public:
    enum Role { kMirror, kFlood };
    TelnetPeer(int port, Role role, std::string opening) : role_(role), opening_(std::move(opening))
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              listen(listen_, 1) == 0;
        socklen_t len = sizeof a;
        if (ok_ && getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TelnetPeer()
    {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        thread_.join();
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    // Stops a flood and reads what farcall wrote meanwhile.
    void drain()
    {
        flood_done_ = true;
        while (!drained_)
            std::this_thread::yield();
    }
    size_t received() const { return received_; }
    // Whether it listens, and on which port (port 0 picks a free one).
    bool ok() const { return ok_; }
    int port() const { return port_; }

  private:
    void serve()
    {
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0) return;
        send(conn_, opening_.data(), opening_.size(), MSG_NOSIGNAL);
        char buf[4096];
        if (role_ == kFlood) {
            std::string burst;
            for (int o = 0; o < 256; o++)
                burst += std::string{'\xff', '\xfb', char(o), '\xff', '\xfc', char(o)};
            while (!stop_ && !flood_done_)
                send(conn_, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ssize_t n;
            while ((n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                received_ += size_t(n);
            drained_ = true;
        }
        ssize_t n;
        while (!stop_ && (n = recv(conn_, buf, sizeof buf, 0)) > 0) {
            received_ += size_t(n);
            if (role_ == kMirror) send(conn_, buf, size_t(n), MSG_NOSIGNAL);
        }
    }

    Role role_;
    std::string opening_;
    int listen_ = -1;
    bool ok_ = false;
    int port_ = 0;
    int conn_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, flood_done_{false}, drained_{false};
    std::atomic<size_t> received_{0};
};

} // namespace farcalltest

#endif
