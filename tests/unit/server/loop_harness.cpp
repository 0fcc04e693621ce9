/*
 * Runs the event loop on the main thread and the gtest tests on a second one, with turn deciding
 * which of the two may proceed. Each timer tick gives the tests the turn and blocks the loop;
 * pump_until and pump_for give it back until the next tick. Test code can therefore look at
 * loop-side state without locks of its own.
 */
#include "loop_harness.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace harness
{

namespace
{

enum class Turn { loop, tests };

std::mutex mutex;
std::condition_variable cv;
Turn turn = Turn::loop;
bool tests_done = false;
_fdloop_t *the_loop = nullptr;

const int kTickMs = 2;

void hand_over(Turn to)
{
    std::unique_lock<std::mutex> lock(mutex);
    turn = to;
    cv.notify_all();
    cv.wait(lock, [to] { return turn != to || (to == Turn::tests && tests_done); });
}

// Each tick gives the tests their turn and waits until they give it back.
int tick(void *)
{
    hand_over(Turn::tests);
    std::lock_guard<std::mutex> lock(mutex);
    if (tests_done) {
        fdloop_exit(the_loop, 0);
        return 0;
    }
    return 1;
}

} // namespace

_fdloop_t *loop()
{
    return the_loop;
}

// pred is tried before the clock, so a condition that already holds succeeds even with a zero
// deadline.
bool pump_until(const std::function<bool()> &pred, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        hand_over(Turn::loop);
    }
}

void pump_for(std::chrono::milliseconds span)
{
    auto end = std::chrono::steady_clock::now() + span;
    pump_until([end] { return std::chrono::steady_clock::now() >= end; }, span);
}

} // namespace harness

int main(int argc, char **argv)
{
    using namespace harness;
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    the_loop = fdloop_init();
    if (!the_loop || fdloop_timer_add(the_loop, kTickMs, tick, nullptr) == 0) {
        std::fprintf(stderr, "no event loop\n");
        return 1;
    }
    int result = 1;
    std::thread tests([&result] {
        {
            // Holds the tests back until the first tick, when the loop is running.
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [] { return turn == Turn::tests; });
        }
        result = RUN_ALL_TESTS();
        std::lock_guard<std::mutex> lock(mutex);
        tests_done = true;
        turn = Turn::loop;
        cv.notify_all();
    });
    fdloop_loop(the_loop);
    // result is written by the test thread, so it may be read only after the join.
    tests.join();
    return result;
}
