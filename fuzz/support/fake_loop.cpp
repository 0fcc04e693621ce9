/*
 * Replaces the event loop and client socket calls with in-memory records that the fuzz target
 * drives. Code under test adds timers and descriptor handlers through the C functions, and nothing
 * runs until the target calls fire_oldest_timer or fire_fd. All state is global to the process, so
 * a target calls reset between inputs to keep one from affecting the next.
 */
#include "fake_loop.h"

#include "vorn_socket.h"

#include <deque>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

struct _fdloop {
    int unused;
};

namespace
{

struct Timer {
    int handle;
    fdloop_timer_cb handler;
    void *user;
};

struct FdHandler {
    fdloop_fd_cb handler;
    void *user;
};

_fdloop the_loop;
std::deque<Timer> timers;
std::map<int, FdHandler> fd_handlers;
int next_handle = 1;
int peer_fd = -1;
int client_fd = -1;
bool refusing = false;

void close_fd(int *fd)
{
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

} // namespace

namespace fakeloop
{

_fdloop_t *loop()
{
    return &the_loop;
}

bool fire_oldest_timer()
{
    if (timers.empty()) return false;
    Timer t = timers.front();
    // With A and B queued, if A adds C and returns non-zero, the order becomes B, C, A.
    timers.pop_front();
    // The handler may add or delete timers, itself included.
    if (t.handler(t.user) != 0) timers.push_back(t);
    return true;
}

size_t timer_count()
{
    return timers.size();
}

bool fire_fd(int fd)
{
    auto it = fd_handlers.find(fd);
    if (it == fd_handlers.end()) return false;
    // Copied because the handler may unregister its own descriptor, which erases the map entry
    // during the call.
    FdHandler h = it->second;
    h.handler(fd, h.user);
    return true;
}

bool fd_registered(int fd)
{
    return fd_handlers.count(fd) != 0;
}
int peer()
{
    return peer_fd;
}
int client()
{
    return client_fd;
}
void close_peer()
{
    close_fd(&peer_fd);
}
void refuse_connections(bool refuse)
{
    refusing = refuse;
}

void reset()
{
    // next_handle keeps counting, so a handle kept from before the reset does not soon match a new
    // timer.
    timers.clear();
    fd_handlers.clear();
    close_fd(&peer_fd);
    // The code under test owns its end and closes it itself; it is only
    // forgotten here.
    client_fd = -1;
    refusing = false;
}

} // namespace fakeloop

extern "C" {

_fdloop_t *fdloop_init(void)
{
    return &the_loop;
}

// The int argument is ignored: timers fire in the order they were added, deferred calls included.
int fdloop_timer_add(_fdloop_t *, int, fdloop_timer_cb handler, void *user)
{
    int handle = next_handle++;
    if (next_handle <= 0) next_handle = 1;
    timers.push_back({handle, handler, user});
    return handle;
}

int fdloop_defer_add(_fdloop_t *loop, fdloop_timer_cb handler, void *user)
{
    return fdloop_timer_add(loop, 0, handler, user);
}

int fdloop_timer_del(_fdloop_t *, int handle)
{
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->handle == handle) {
            timers.erase(it);
            return 0;
        }
    }
    return -1;
}

int fdloop_fd_register(_fdloop_t *, int fd, fdloop_fd_cb handler, void *user)
{
    // A descriptor has one handler at a time; a second registration fails and leaves the first in
    // place.
    if (fd < 0 || fd_handlers.count(fd)) return -1;
    fd_handlers[fd] = {handler, user};
    return 0;
}

int fdloop_fd_unregister(_fdloop_t *, int fd)
{
    return fd_handlers.erase(fd) ? 0 : -1;
}

int socket_create_client_nonblocking(const char *)
{
    if (refusing) return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    // Closed only once the new pair exists, so a failed call leaves the previous connection as it
    // was.
    close_fd(&peer_fd);
    client_fd = pair[0];
    peer_fd = pair[1];
    return client_fd;
}

} // extern "C"
