// The event loop: timers (period, repeat, end, delete from inside handlers)
// and descriptor handlers (data, end of stream, unregister from inside).
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fdloop.h"

namespace
{

struct Loop {
    Loop() : l(fdloop_init()) {}
    ~Loop() { fdloop_destroy(l); }
    _fdloop_t *l;
};

// State the handlers below share (handler user values are plain pointers).
struct State {
    _fdloop_t *loop = nullptr;
    std::vector<std::string> events;
    int handle_a = 0, handle_b = 0;
    int count = 0;
};

int stop_loop(void *user)
{
    State *s = static_cast<State *>(user);
    s->events.push_back("stop");
    fdloop_exit(s->loop, 0);
    return 0;
}

int three_times(void *user)
{
    State *s = static_cast<State *>(user);
    s->events.push_back("tick" + std::to_string(++s->count));
    if (s->count < 3) return 1;
    // Armed now with a five times longer period: a wrong re-arm of this
    // timer would fire first.
    fdloop_timer_add(s->loop, 100, stop_loop, s);
    return 0;
}

TEST(FdloopTimer, RepeatsWhileTheHandlerAsksAndEndsOnZero)
{
    Loop loop;
    State s;
    s.loop = loop.l;
    int h = fdloop_timer_add(loop.l, 20, three_times, &s);
    ASSERT_NE(h, 0);
    EXPECT_EQ(fdloop_loop(loop.l), 0);
    EXPECT_EQ(s.events, (std::vector<std::string>{"tick1", "tick2", "tick3", "stop"}));
    EXPECT_EQ(fdloop_timer_del(loop.l, h), -ENOENT); // it ended
}

// A handler that keeps the loop busy (as a program waiting for a child
// does), then adds a timer, or asks for its own again: the period counts
// from that call, not from the loop's wake-up.
struct Late {
    _fdloop_t *loop = nullptr;
    std::chrono::steady_clock::time_point armed;
    std::chrono::steady_clock::time_point fired;
    int rounds = 0;
};

void keep_busy(std::chrono::milliseconds for_how_long)
{
    auto until = std::chrono::steady_clock::now() + for_how_long;
    while (std::chrono::steady_clock::now() < until) {
    }
}

int late_fired(void *user)
{
    Late *l = static_cast<Late *>(user);
    l->fired = std::chrono::steady_clock::now();
    fdloop_exit(l->loop, 0);
    return 0;
}

int busy_then_add(void *user)
{
    Late *l = static_cast<Late *>(user);
    keep_busy(std::chrono::milliseconds(150));
    l->armed = std::chrono::steady_clock::now();
    fdloop_timer_add(l->loop, 100, late_fired, l);
    return 0;
}

int busy_then_again(void *user)
{
    Late *l = static_cast<Late *>(user);
    if (l->rounds++ == 1) return late_fired(user);
    keep_busy(std::chrono::milliseconds(150));
    l->armed = std::chrono::steady_clock::now();
    return 1;
}

TEST(FdloopTimer, PeriodCountsFromTheCallThatArmedIt)
{
    for (fdloop_timer_cb first : {busy_then_add, busy_then_again}) {
        Loop loop;
        Late l;
        l.loop = loop.l;
        ASSERT_NE(fdloop_timer_add(loop.l, first == busy_then_add ? 1 : 100, first, &l), 0);
        EXPECT_EQ(fdloop_loop(loop.l), 0);
        EXPECT_GE(l.fired - l.armed, std::chrono::milliseconds(100));
    }
}

TEST(FdloopTimer, HandlesAreNonZeroAndDistinct)
{
    Loop loop;
    State s;
    std::vector<int> handles;
    for (int i = 0; i < 50; i++) {
        int h = fdloop_timer_add(loop.l, 1000, stop_loop, &s);
        ASSERT_NE(h, 0);
        for (int other : handles)
            ASSERT_NE(h, other);
        handles.push_back(h);
    }
    for (int h : handles)
        EXPECT_EQ(fdloop_timer_del(loop.l, h), 0);
    EXPECT_LT(fdloop_timer_del(loop.l, handles[0]), 0);
    EXPECT_LT(fdloop_timer_del(loop.l, 0), 0);
}

int delete_self(void *user)
{
    State *s = static_cast<State *>(user);
    s->events.push_back("self");
    EXPECT_EQ(fdloop_timer_del(s->loop, s->handle_a), 0);
    return 1; // asks to repeat, but it was deleted
}

TEST(FdloopTimer, DeleteOwnTimerFromItsHandler)
{
    Loop loop;
    State s;
    s.loop = loop.l;
    s.handle_a = fdloop_timer_add(loop.l, 10, delete_self, &s);
    fdloop_timer_add(loop.l, 100, stop_loop, &s);
    EXPECT_EQ(fdloop_loop(loop.l), 0);
    EXPECT_EQ(s.events, (std::vector<std::string>{"self", "stop"}));
}

int delete_a(void *user)
{
    State *s = static_cast<State *>(user);
    s->events.push_back("b");
    fdloop_timer_del(s->loop, s->handle_a);
    return 0;
}
int delete_b(void *user)
{
    State *s = static_cast<State *>(user);
    s->events.push_back("a");
    fdloop_timer_del(s->loop, s->handle_b);
    return 0;
}

TEST(FdloopTimer, DeleteAnotherTimerDueAtTheSameTime)
{
    Loop loop;
    State s;
    s.loop = loop.l;
    // Both due together: whichever runs first deletes the other.
    s.handle_a = fdloop_timer_add(loop.l, 10, delete_b, &s);
    s.handle_b = fdloop_timer_add(loop.l, 10, delete_a, &s);
    fdloop_timer_add(loop.l, 100, stop_loop, &s);
    EXPECT_EQ(fdloop_loop(loop.l), 0);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1], "stop");
}

struct Reader {
    _fdloop_t *loop = nullptr;
    std::string data;
    int eof_calls = 0;
    int calls_after_unregister = 0;
    bool unregistered = false;
};

int read_pipe(int fd, void *user)
{
    Reader *r = static_cast<Reader *>(user);
    if (r->unregistered) r->calls_after_unregister++;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        r->data.append(buf, (size_t)n);
        return 0;
    }
    r->eof_calls++;
    fdloop_fd_unregister(r->loop, fd);
    r->unregistered = true;
    return 0;
}

int write_and_close(void *user)
{
    int fd = *static_cast<int *>(user);
    EXPECT_EQ(write(fd, "hello", 5), 5);
    EXPECT_EQ(write(fd, " world", 6), 6);
    close(fd);
    return 0;
}

// Deferred handlers run in the loop's next iteration, without a clock's
// tick: twenty thousand turns end long before a guard that a millisecond a
// turn would reach (20 s), and a descriptor that becomes readable meanwhile
// is served between them, not after them.
struct Deferred {
    _fdloop_t *loop = nullptr;
    int turns = 0, fd_at = -1, fd = -1;
};

int defer_turn(void *user)
{
    auto *d = static_cast<Deferred *>(user);
    if (++d->turns < 20000) return 1;
    fdloop_exit(d->loop, 0);
    return 0;
}

int defer_fd_ready(int fd, void *user)
{
    auto *d = static_cast<Deferred *>(user);
    char c;
    if (read(fd, &c, 1) == 1 && d->fd_at < 0) d->fd_at = d->turns;
    fdloop_fd_unregister(d->loop, fd);
    return 0;
}

int guard_fail(void *loop)
{
    fdloop_exit(static_cast<_fdloop_t *>(loop), 1);
    return 0;
}

int defer_delete_self(void *user)
{
    auto *s = static_cast<State *>(user);
    s->count++;
    EXPECT_EQ(fdloop_timer_del(s->loop, s->handle_a), 0);
    fdloop_timer_add(s->loop, 20, stop_loop, s);
    return 1; // asks again, but it was deleted
}

TEST(FdloopDefer, RunsEachIterationAndSharesTheLoop)
{
    Loop loop;
    Deferred d;
    d.loop = loop.l;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    ASSERT_EQ(fdloop_fd_register(loop.l, p[0], defer_fd_ready, &d), 0);
    int guard = fdloop_timer_add(loop.l, 10000, guard_fail, loop.l);
    ASSERT_NE(fdloop_defer_add(loop.l, defer_turn, &d), 0);
    EXPECT_EQ(fdloop_loop(loop.l), 0) << d.turns << " turns before the guard";
    fdloop_timer_del(loop.l, guard);
    EXPECT_EQ(d.turns, 20000);
    EXPECT_GE(d.fd_at, 0);
    EXPECT_LT(d.fd_at, 100);
    close(p[0]);
    close(p[1]);
}

TEST(FdloopDefer, DeletedFromItsOwnHandlerItRunsNoMore)
{
    Loop loop;
    State s;
    s.loop = loop.l;
    s.handle_a = fdloop_defer_add(loop.l, defer_delete_self, &s);
    ASSERT_NE(s.handle_a, 0);
    EXPECT_EQ(fdloop_loop(loop.l), 0);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(fdloop_timer_del(loop.l, s.handle_a), -ENOENT);
}

TEST(FdloopFd, DataThenEndOfStream)
{
    Loop loop;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Reader r;
    r.loop = loop.l;
    State s;
    s.loop = loop.l;
    ASSERT_EQ(fdloop_fd_register(loop.l, p[0], read_pipe, &r), 0);
    EXPECT_EQ(fdloop_fd_register(loop.l, p[0], read_pipe, &r), -EEXIST);
    fdloop_timer_add(loop.l, 10, write_and_close, &p[1]);
    // Long enough for end of stream; were the descriptor still watched, the
    // handler would be called again in a busy loop before this.
    fdloop_timer_add(loop.l, 200, stop_loop, &s);
    EXPECT_EQ(fdloop_loop(loop.l), 0);
    EXPECT_EQ(r.data, "hello world");
    EXPECT_EQ(r.eof_calls, 1);
    EXPECT_EQ(r.calls_after_unregister, 0);
    close(p[0]);
}

struct Pair {
    _fdloop_t *loop;
    int fds[2];
    int calls = 0;
};

int unregister_both(int, void *user)
{
    Pair *p = static_cast<Pair *>(user);
    p->calls++;
    fdloop_fd_unregister(p->loop, p->fds[0]);
    fdloop_fd_unregister(p->loop, p->fds[1]);
    fdloop_exit(p->loop, 0);
    return 0;
}

TEST(FdloopFd, UnregisterAnotherReadyDescriptorFromAHandler)
{
    Loop loop;
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    Pair pair{loop.l, {a[0], b[0]}, 0};
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "y", 1), 1);
    ASSERT_EQ(fdloop_fd_register(loop.l, a[0], unregister_both, &pair), 0);
    ASSERT_EQ(fdloop_fd_register(loop.l, b[0], unregister_both, &pair), 0);
    EXPECT_EQ(fdloop_loop(loop.l), 0);
    EXPECT_EQ(pair.calls, 1);
    EXPECT_LT(fdloop_fd_unregister(loop.l, a[0]), 0);
    EXPECT_LT(fdloop_fd_register(loop.l, -1, unregister_both, &pair), 0);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

} // namespace
