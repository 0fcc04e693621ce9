// Event loop of the platform on sd-event: timers with int handles and
// descriptor handlers, all dispatched on the thread that runs fdloop_loop().
//
// Timers are one-shot sd-event time sources (CLOCK_MONOTONIC, accuracy 1 ms)
// that are re-armed after the handler returned non-zero. A deferred handler
// is such a time source due at once with an accuracy of 1 us, not an
// sd-event defer source: while a defer source is pending, sd-event does not
// poll its descriptors at all, so one that asked again each turn would
// starve every descriptor and signal of the loop. The time source costs one
// poll of them per turn instead. Deleting a timer or
// unregistering a descriptor from inside any handler, its own included, is
// safe: the record is only marked while its handler runs and released when
// the handler has returned.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <limits.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <time.h>

#include <map>
#include <memory>

#include "fdloop_internal.h"
#include "vell.h"

namespace
{

struct Timer {
    _fdloop_t *loop = nullptr;
    int handle = 0;
    uint64_t period_us = 0;
    fdloop_timer_cb handler = nullptr;
    void *user = nullptr;
    sd_event_source *src = nullptr;
    bool running = false; // its handler is being called
    bool deleted = false; // deleted while its handler ran
};

struct FdEntry {
    _fdloop_t *loop = nullptr;
    int fd = -1;
    fdloop_fd_cb handler = nullptr;
    void *user = nullptr;
    sd_event_source *src = nullptr;
    int running = 0;
    bool deleted = false;
};

} // namespace

struct SignalEntry {
    fdloop_signal_cb handler = nullptr;
    void *user = nullptr;
    sd_event_source *src = nullptr;
};

struct _fdloop {
    sd_event *ev = nullptr;
    std::map<int, Timer *> timers;
    std::map<int, FdEntry *> fds;
    std::map<int, std::unique_ptr<SignalEntry>> signals;
    int next_handle = 1;
};

sd_event *fdloop_sd_event(_fdloop_t *loop)
{
    return loop ? loop->ev : nullptr;
}

namespace
{

// The time a timer armed now with period_us is due. sd-event's relative
// times count from its cached "now", the moment the loop woke up; a handler
// that ran for a while before arming would get a shorter period. The period
// counts from this call instead.
uint64_t due_from_now(uint64_t period_us)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u + period_us;
}

void timer_release(Timer *t)
{
    if (t->src) {
        sd_event_source_disable_unref(t->src);
        t->src = nullptr;
    }
    delete t;
}

int timer_fired(sd_event_source *s, uint64_t, void *userdata)
{
    Timer *t = static_cast<Timer *>(userdata);
    _fdloop_t *loop = t->loop;
    t->running = true;
    int again = t->handler(t->user);
    t->running = false;
    if (t->deleted) { // fdloop_timer_del() from inside the handler
        timer_release(t);
        return 0;
    }
    if (again) {
        int r = sd_event_source_set_time(s, due_from_now(t->period_us));
        if (r >= 0) r = sd_event_source_set_enabled(s, SD_EVENT_ONESHOT);
        if (r >= 0) return 0;
        vell_slog(LOG_ERR, "fdloop: cannot re-arm timer %d: %d\n", t->handle, r);
    }
    loop->timers.erase(t->handle);
    timer_release(t);
    return 0;
}

// Due at once: the first time that has passed.
const uint64_t kAtOnce = 1;

int defer_fired(sd_event_source *s, uint64_t, void *userdata)
{
    Timer *t = static_cast<Timer *>(userdata);
    _fdloop_t *loop = t->loop;
    t->running = true;
    int again = t->handler(t->user);
    t->running = false;
    if (t->deleted) {
        timer_release(t);
        return 0;
    }
    if (again) {
        int r = sd_event_source_set_time(s, kAtOnce);
        if (r >= 0) r = sd_event_source_set_enabled(s, SD_EVENT_ONESHOT);
        if (r >= 0) return 0;
        vell_slog(LOG_ERR, "fdloop: cannot run handler %d again: %d\n", t->handle, r);
    }
    loop->timers.erase(t->handle);
    timer_release(t);
    return 0;
}

// A handle of the timers' kind that is neither 0 nor in use.
int new_handle(_fdloop_t *loop)
{
    int handle = loop->next_handle;
    while (loop->timers.count(handle))
        handle = handle == INT_MAX ? 1 : handle + 1;
    loop->next_handle = handle == INT_MAX ? 1 : handle + 1;
    return handle;
}

int fd_ready(sd_event_source *, int fd, uint32_t, void *userdata)
{
    FdEntry *e = static_cast<FdEntry *>(userdata);
    e->running++;
    e->handler(fd, e->user);
    e->running--;
    if (e->deleted && e->running == 0) {
        if (e->src) sd_event_source_disable_unref(e->src);
        delete e;
    }
    return 0;
}

int signal_arrived(sd_event_source *, const struct signalfd_siginfo *si, void *userdata)
{
    SignalEntry *e = static_cast<SignalEntry *>(userdata);
    e->handler(static_cast<int>(si->ssi_signo), e->user);
    return 0;
}

} // namespace

extern "C" {

_fdloop_t *fdloop_init(void)
{
    auto loop = std::make_unique<_fdloop>();
    int r = sd_event_new(&loop->ev);
    if (r < 0) {
        vell_slog(LOG_ERR, "fdloop: cannot create the event loop: %d\n", r);
        return nullptr;
    }
    return loop.release();
}

int fdloop_loop(_fdloop_t *loop)
{
    if (!loop) return -EINVAL;
    int r = sd_event_loop(loop->ev);
    if (r < 0) vell_slog(LOG_ERR, "fdloop: event loop failed: %d\n", r);
    return r;
}

void fdloop_exit(_fdloop_t *loop, int code)
{
    if (loop) sd_event_exit(loop->ev, code);
}

int fdloop_timer_add(_fdloop_t *loop, int period_ms, fdloop_timer_cb handler, void *user)
{
    if (!loop || !handler || period_ms < 0) return 0;
    int handle = new_handle(loop);
    auto *t = new Timer;
    t->loop = loop;
    t->handle = handle;
    t->period_us = (uint64_t)period_ms * 1000u;
    t->handler = handler;
    t->user = user;
    int r = sd_event_add_time(loop->ev, &t->src, CLOCK_MONOTONIC, due_from_now(t->period_us), 1000,
                              timer_fired, t);
    if (r < 0) {
        vell_slog(LOG_ERR, "fdloop: cannot add a timer: %d\n", r);
        delete t;
        return 0;
    }
    loop->timers[handle] = t;
    return handle;
}

int fdloop_defer_add(_fdloop_t *loop, fdloop_timer_cb handler, void *user)
{
    if (!loop || !handler) return 0;
    int handle = new_handle(loop);
    auto *t = new Timer;
    t->loop = loop;
    t->handle = handle;
    t->handler = handler;
    t->user = user;
    int r = sd_event_add_time(loop->ev, &t->src, CLOCK_MONOTONIC, kAtOnce, 1, defer_fired, t);
    if (r < 0) {
        vell_slog(LOG_ERR, "fdloop: cannot add a deferred handler: %d\n", r);
        if (t->src) sd_event_source_disable_unref(t->src);
        delete t;
        return 0;
    }
    loop->timers[handle] = t;
    return handle;
}

int fdloop_timer_del(_fdloop_t *loop, int handle)
{
    if (!loop) return -EINVAL;
    auto it = loop->timers.find(handle);
    if (it == loop->timers.end()) return -ENOENT;
    Timer *t = it->second;
    loop->timers.erase(it);
    if (t->running) {
        // Released by timer_fired() once the handler returns; it must not
        // fire again even if the handler asks to.
        t->deleted = true;
        sd_event_source_set_enabled(t->src, SD_EVENT_OFF);
    } else {
        timer_release(t);
    }
    return 0;
}

int fdloop_fd_register(_fdloop_t *loop, int fd, fdloop_fd_cb handler, void *user)
{
    if (!loop || fd < 0 || !handler) return -EINVAL;
    if (loop->fds.count(fd)) return -EEXIST;
    auto *e = new FdEntry;
    e->loop = loop;
    e->fd = fd;
    e->handler = handler;
    e->user = user;
    // Level-triggered EPOLLIN; end of stream (EPOLLHUP, EPOLLRDHUP shows as
    // readable) and errors (EPOLLERR) also call the handler.
    int r = sd_event_add_io(loop->ev, &e->src, fd, EPOLLIN | EPOLLRDHUP, fd_ready, e);
    if (r < 0) {
        vell_slog(LOG_ERR, "fdloop: cannot watch descriptor %d: %d\n", fd, r);
        delete e;
        return r;
    }
    loop->fds[fd] = e;
    return 0;
}

int fdloop_fd_unregister(_fdloop_t *loop, int fd)
{
    if (!loop) return -EINVAL;
    auto it = loop->fds.find(fd);
    if (it == loop->fds.end()) return -ENOENT;
    FdEntry *e = it->second;
    loop->fds.erase(it);
    // Stop watching now: the descriptor may be closed right after this call.
    sd_event_source_disable_unref(e->src);
    e->src = nullptr;
    if (e->running)
        e->deleted = true;
    else
        delete e;
    return 0;
}

} // extern "C"

extern "C" int fdloop_signal_add(_fdloop_t *loop, int signo, fdloop_signal_cb handler, void *user)
{
    if (!loop || !handler || signo <= 0 || signo >= NSIG) return -EINVAL;
    if (loop->signals.count(signo)) return -EEXIST;
    // sd-event reads the signal from a signalfd, which sees it only while
    // it is blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -EINVAL;
    auto e = std::make_unique<SignalEntry>();
    e->handler = handler;
    e->user = user;
    int r = sd_event_add_signal(loop->ev, &e->src, signo, signal_arrived, e.get());
    if (r < 0) {
        vell_slog(LOG_ERR, "fdloop: cannot take signal %d into the loop: %d\n", signo, r);
        return r;
    }
    loop->signals[signo] = std::move(e);
    return 0;
}

extern "C" void fdloop_destroy(_fdloop_t *loop)
{
    if (!loop) return;
    for (auto &kv : loop->signals)
        sd_event_source_disable_unref(kv.second->src);
    loop->signals.clear();
    for (auto &kv : loop->timers)
        timer_release(kv.second);
    loop->timers.clear();
    for (auto &kv : loop->fds) {
        sd_event_source_disable_unref(kv.second->src);
        delete kv.second;
    }
    loop->fds.clear();
    sd_event_unref(loop->ev);
    delete loop;
}
