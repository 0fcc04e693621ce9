// The wait before every answer of the settings stand-in, in all its modes:
// the delay given at start, changed while the service runs by a signal, so
// a test or the soak run can make the service slow and fast again without
// a restart (which would be an outage, not slowness).
//   SIGUSR1  the delay becomes the slow delay (--slow-ms)
//   SIGUSR2  the delay goes back to the delay given at start (--delay-ms)
// Each change is logged as "answer delay N ms" among the request lines.
#ifndef SETTINGS_ANSWER_DELAY_H
#define SETTINGS_ANSWER_DELAY_H

namespace settings
{

// Sets the delay to start_ms and installs the two signals' handlers and the
// thread that carries out their changes. Call once, before serving.
// False when the handlers or the thread could not be set up.
bool answer_delay_setup(int start_ms, int slow_ms);

// Waits the current delay, from the call on. A change while it waits counts
// at once: a delay ended by SIGUSR2 ends the wait of the requests that are
// waiting. Safe from every serving thread.
void answer_delay_wait();

} // namespace settings

#endif
