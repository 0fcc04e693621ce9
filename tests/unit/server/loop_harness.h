// Runs the tests of this program beside the platform event loop, one at a
// time: the loop runs on the main thread, the tests on a second one, and a
// baton makes sure only one of the two runs at any moment. A test hands the
// baton to the loop with pump_until(), which lets the loop dispatch bus
// traffic until the predicate holds or the deadline passes. Server code is
// thus only ever running while the other thread waits, as on the device.
#ifndef KES_SERVER_LOOP_HARNESS_H
#define KES_SERVER_LOOP_HARNESS_H

#include "fdloop.h"

#include <chrono>
#include <functional>

namespace harness
{

// The loop of this test program.
_fdloop_t *loop();
// Lets the loop run until pred() holds (true) or the deadline passes (false).
bool pump_until(const std::function<bool()> &pred,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
// Lets the loop dispatch whatever is pending for a short while.
void pump_for(std::chrono::milliseconds span);

} // namespace harness

#endif
