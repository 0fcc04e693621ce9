// Runs a platform event loop until a condition holds or a deadline passes:
// the condition is checked every 10 ms from a timer of the loop. A loop ends
// for good when it returns (fdloop_exit), so a test that waits again needs
// a new loop. Header only; the test links the platform library.
#ifndef KES_TEST_LOOP_WAIT_H
#define KES_TEST_LOOP_WAIT_H

#include "fdloop.h"
#include "test_support.h"

#include <chrono>
#include <functional>

namespace testsupport
{

inline bool run_loop_until(_fdloop_t *loop, const std::function<bool()> &pred,
                           milliseconds deadline = milliseconds(5000))
{
    struct Wait {
        const std::function<bool()> *pred;
        std::chrono::steady_clock::time_point end;
        _fdloop_t *loop;
    } w{&pred, std::chrono::steady_clock::now() + deadline, loop};
    if (pred()) return true;
    fdloop_timer_add(
        loop, 10,
        [](void *user) {
            auto *wait = static_cast<Wait *>(user);
            if ((*wait->pred)() || std::chrono::steady_clock::now() >= wait->end) {
                fdloop_exit(wait->loop, 0);
                return 0;
            }
            return 1;
        },
        &w);
    fdloop_loop(loop);
    return pred();
}

} // namespace testsupport

#endif
