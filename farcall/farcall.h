/* farcall: runs one AT command sent by SMS from a trusted number and answers
 * the sender by SMS. Woken by the bus signal "net_sms.received", it checks
 * the message against settings of the main configuration service, queues
 * the command, runs it on the AT shell and sends the replies through the
 * device's SMS sender program. This header is what the program's start-up
 * needs; the pieces the tests reach live in farcall_internal.h. */
#ifndef FARCALL_FARCALL_H
#define FARCALL_FARCALL_H

#include <stdint.h>

#include "cbus.h"
#include "farcall_settings.h"
#include "fdloop.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FARCALL_COMMAND_SIZE = 400,
    FARCALL_RESPONSE_SIZE = 1000,
    /* What the AT shell may fill: one byte of the field stays for the
     * terminator. */
    FARCALL_RESPONSE_CAPACITY = 999,
    FARCALL_PASSWORD_SIZE = 200,
    /* The password word of a message: at most this many characters. */
    FARCALL_PASSWORD_WORD_MAX = 30,
    FARCALL_STATUS_SIZE = 1000,
    FARCALL_COLLECT_MS = 20000,
    FARCALL_RETRY_MS = 10000,
    /* Longest path accepted from a "net_sms.received" signal. */
    FARCALL_PATH_MAX = 4096,
};

/* The service's loop (for its retry timer); set by main. */
extern _fdloop_t *farcall_loop;

/* Signal handler of the bus connection: a "net_sms.received" signal names a
 * message file, which is read and, when it is a trusted command, queued.
 * Always returns 0. */
int on_sms_signal(void *connection, const char *subject, const void *data, unsigned length);
/* What is done with a message signal whose sender may send it (the take
 * callback of farcall_watch_sms_senders): logged, and for the subject
 * "net_sms.received" the file path names is handled. */
void farcall_take_signal(const char *subject, const char *path);
/* Request and reply handler of the bus connection: farcall serves none;
 * returns -1. */
int refuse_request(void *connection, const char *subject, const void *data, unsigned length);

#ifdef __cplusplus
}
#endif
#endif
