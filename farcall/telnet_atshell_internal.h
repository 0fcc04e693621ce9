/* The AT shell connection's states and the entry points that only its own
 * file and the tests reach. */
#ifndef FARCALL_TELNET_ATSHELL_INTERNAL_H
#define FARCALL_TELNET_ATSHELL_INTERNAL_H

#include "telnet_atshell.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each state has its own timers; only those are pending in it.
 *
 *   state        pending timers         what they end
 *   CLOSED       connect_timer          the wait before the next connect
 *   NEGOTIATING  quiet_timer,           the negotiation, once the line is quiet,
 *                negotiation_cap_timer  or at the latest at the cap
 *   READY        none
 *   BUSY         response_timer         the collection of a command's response
 *
 * In any open state resume_timer may be pending besides: the read budget of
 * a window was spent, and the socket is read again when the window is over.
 */
enum atshell_state {
    ATSHELL_CLOSED = 0,      /* no socket; a connect timer is pending */
    ATSHELL_NEGOTIATING = 1, /* options answered until the line is quiet */
    ATSHELL_READY = 2,       /* idle; a command may be sent */
    ATSHELL_BUSY = 3,        /* a command's response is being collected */
};

/* Read handler of the connection's socket; always returns 0. */
int onSocketData(int fd, void *user);

/* The connection's current state (enum atshell_state). */
int telnet_atshell_state(void);

/* Closes the connection without finishing a command and cancels every timer,
 * leaving the module as before telnet_atshell_init. */
void telnet_atshell_shutdown(void);

#ifdef __cplusplus
}
#endif
#endif
