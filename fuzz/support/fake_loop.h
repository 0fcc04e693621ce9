// An in-process stand-in of the platform event loop for the fuzz targets of
// farcall: timers and descriptor handlers are only recorded, and the target
// fires them in the order its input asks for, so one input always takes the
// same course. Client sockets are socket pairs whose other end the target
// plays the peer on. Only the fuzz targets link it, in place of the real loop.
#ifndef KES_FUZZ_FAKE_LOOP_H
#define KES_FUZZ_FAKE_LOOP_H

#include "fdloop.h"

#include <cstddef>

namespace fakeloop
{

_fdloop_t *loop();
// Fires the oldest pending timer (a repeating one goes to the back); false
// when none is pending.
bool fire_oldest_timer();
size_t timer_count();
// Calls the handler registered for fd once; false when there is none.
bool fire_fd(int fd);
bool fd_registered(int fd);
// The peer's end of the last client socket, or -1.
int peer();
// The code's end of the last client socket, or -1.
int client();
// Closes the peer's end (the code then reads end of stream).
void close_peer();
// Makes the next client sockets fail to be created.
void refuse_connections(bool refuse);
// Forgets every timer and handler and closes both ends of the socket.
void reset();

} // namespace fakeloop

#endif
