/* The one connection of farcall to the device's AT shell, a Telnet-style
 * TCP service on the loopback interface. It connects by itself, reconnects
 * after every loss, answers the option negotiation the AT shell opens with,
 * and runs one command at a time. Telnet commands are handled in every
 * state: option requests are answered, other commands dropped, and a
 * doubled 0xFF is one data byte; each 0xFF of a command is sent doubled.
 * A request is answered only when it changes where its option stands, and
 * at most ATSHELL_ANSWERS_PER_OPTION times per option and side on one
 * connection (logged once past it), so a peer that mirrors or floods
 * requests gets a bounded number of answers. While negotiating, IAC SB and
 * the byte after it are dropped like any three bytes that begin with IAC;
 * when ready or busy a subnegotiation is skipped up to IAC SE or for
 * ATSHELL_SUB_MAX bytes (logged once per connection when it has no end). A command's response is
 * whatever arrives until the caller's timeout (or a lost connection); the echo of the command and
 * the surrounding control bytes are removed. A collection that ends without a result word ("OK" or
 * "ERROR") leaves the AT shell busy with the command, so the connection is closed then and made
 * again at once: no late output ever reaches the next command. Everything runs on the event loop's
 * thread. The states and what only the tests reach live in telnet_atshell_internal.h. */
#ifndef FARCALL_TELNET_ATSHELL_H
#define FARCALL_TELNET_ATSHELL_H

#include "fdloop.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ATSHELL_OK = 0,
    /* Not ready (closed, negotiating, busy) or the write failed. */
    ATSHELL_REFUSED = -1,
};

enum {
    ATSHELL_RX_SIZE = 200,
    ATSHELL_CMD_SIZE = 1024,
    /* Command text kept: room for the CR and the terminator. */
    ATSHELL_CMD_MAX = ATSHELL_CMD_SIZE - 2,
    ATSHELL_DEFAULT_PORT = 5454,
    ATSHELL_RECONNECT_MS = 5000,
    ATSHELL_QUIET_MS = 1000,
    /* The negotiation ends once the line was quiet for ATSHELL_QUIET_MS, or
     * at the latest this many quiet times after the connect (logged at
     * warning level); later option requests are answered on the way. */
    ATSHELL_NEGOTIATION_CAP_QUIETS = 10,
    ATSHELL_ANSWERS_PER_OPTION = 4,
    ATSHELL_SUB_MAX = 64,
};

/* Completion callback: the length of the text now held in the response. */
typedef void (*atshell_done_cb)(int length);

/* Called from the loop each time a connection has become ready (its
 * negotiation is over); it may send a command at once. Null for none. */
typedef void (*atshell_ready_cb)(void);
void telnet_atshell_on_ready(atshell_ready_cb ready);

/* Remembers the loop and schedules the first connection attempt one
 * reconnect time later. Returns 0. */
int telnet_atshell_init(_fdloop_t *loop);

/* Sends command (without line end; at most ATSHELL_CMD_MAX characters are
 * used) followed by CR. On ATSHELL_OK, done is called exactly once later
 * from the loop, after timeout milliseconds or when the connection is lost,
 * with the text in response (capacity bytes, terminator included, at most
 * capacity - 1 characters). The response buffer is the caller's and must
 * stay valid until then. On ATSHELL_REFUSED nothing was sent and done is
 * never called for this command. */
int telnet_atshell_execute(const char *command, atshell_done_cb done, char *response, int capacity,
                           unsigned timeout);

#ifdef __cplusplus
}
#endif
#endif
