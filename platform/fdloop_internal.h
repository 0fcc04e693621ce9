// Private to platform/: the sd-event loop behind an _fdloop_t, for the other
// platform parts (bus, shell transport, line editor) that attach to it.
#ifndef VORN_FDLOOP_INTERNAL_H
#define VORN_FDLOOP_INTERNAL_H

#include <systemd/sd-event.h>

#include "fdloop.h"

// The loop's sd-event object (not referenced: valid as long as the loop).
sd_event *fdloop_sd_event(_fdloop_t *loop);

#endif
