// Kept connections for the stand-in; the contract is in kept_connections.h.
#include "kept_connections.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace settings
{
namespace
{

// One thread for each connection. A kept connection holds its thread while it
// waits for the client's next request, so a fixed pool of threads would leave
// every client beyond the pool waiting until some kept connection closes.
class ThreadPerConnection : public httplib::TaskQueue
{
  public:
    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        try {
            std::thread([this, fn] {
                fn();
                done();
            }).detach();
        } catch (const std::system_error &) {
            // No thread to be had: the connection is served here, holding
            // up the accepting thread rather than being dropped.
            fn();
            done();
        }
    }

    void shutdown() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

  private:
    void done()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    size_t running_ = 0;
};

} // namespace

void keep_connections(httplib::Server &server)
{
    server.set_keep_alive_max_count(SIZE_MAX);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.new_task_queue = [] { return new ThreadPerConnection; };
}

bool widen_listen_queue(int port)
{
    rlimit files{};
    int last = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                   ? static_cast<int>(files.rlim_cur)
                   : 65536;
    for (int fd = 0; fd < last; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
            addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
            continue;
        // listen() on a listening socket sets its queue anew.
        return ::listen(fd, kListenBacklog) == 0;
    }
    return false;
}

} // namespace settings
