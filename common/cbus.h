/* The platform message bus: requests with exactly one reply, and signals.
 * Subjects are NUL-terminated texts, payloads byte blocks (null with length 0
 * allowed). A payload handed to a send operation stays the caller's; one
 * handed to a handler is valid only during the call. */
#ifndef VORN_CBUS_H
#define VORN_CBUS_H

#include <errno.h>
#include <stdint.h>

#include "fdloop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cbus_conn cbus_conn_t;
typedef struct cbus_request cbus_request_t;
typedef struct cbus_sender_ctx cbus_sender_ctx_t;

/* Receive handler: (connection, subject, payload, length). */
typedef int (*cbus_rx_cb)(void *conn, const char *subject, const void *payload, unsigned length);
/* Client signal handler; the first two arguments are not used. */
typedef void (*cbus_client_signal_cb)(void *unused1, void *user, const char *subject,
                                      const void *payload, unsigned length);

/* Joins the bus (CBUS_ADDRESS, else the system bus) under name; null when
 * the bus cannot be reached. */
cbus_conn_t *cbus_conn_create(_fdloop_t *loop, const char *name);
/* Closes the connection and releases it (tests and orderly tools only). */
void cbus_conn_destroy(cbus_conn_t *conn);

int cbus_conn_set_rx_cb(cbus_conn_t *conn, cbus_rx_cb on_signal, cbus_rx_cb on_request,
                        cbus_rx_cb on_other);

/* Loss handler: called once, from the loop, when the connection to the bus
 * is lost (the daemon ended or closed it). A lost connection never comes
 * back: its requests give CBUS_ERR_NOT_CONNECTED and its signals fail. The
 * loss is logged first. Without a handler the program then ends with exit
 * status 1, so that its service manager starts it again on the new bus; a
 * handler may tell the user and exit, or return and live on without the bus.
 * A connection without a loop learns of the loss only from its results. */
typedef void (*cbus_lost_cb)(cbus_conn_t *conn, void *user);
int cbus_conn_set_lost_cb(cbus_conn_t *conn, cbus_lost_cb handler, void *user);
/* Routes requests whose subject begins with prefix to conn; the longest
 * provided prefix wins. Negative (-EEXIST, logged "REFUSED") when another
 * connection provides it, -EACCES when the bus policy forbids it. */
int cbus_provide(cbus_conn_t *conn, const char *prefix);
/* Signals whose subject begins with prefix (byte-wise) reach conn. Filters
 * add up; a connection never receives its own signals. */
int cbus_filter(cbus_conn_t *conn, const char *prefix);

/* 0 when sent: written to the bus, or queued behind what the bus daemon is
 * still reading (it goes out with the next sends, the loop, or at the
 * program's end). When the connection cannot take more, waits for the
 * daemon to read what is queued, at most CBUS_TIMEOUT_MS; a signal that
 * cannot be sent gives a failure of enum cbus_result (CBUS_ERR_TIMEOUT,
 * CBUS_ERR_NOT_CONNECTED, ...) and is not sent. */
int cbus_send_signal(cbus_conn_t *conn, const char *subject, const void *payload, unsigned length);
/* As cbus_send_signal, but never waits for the daemon: for a program that
 * serves others from its loop (a daemon that stopped reading it must not
 * stop it serving). The signal is written, or queued behind what the daemon
 * has not read yet; when CBUS_SEND_QUEUE_MAX messages already wait there it
 * is not sent and CBUS_ERR_NO_BUFFER returned (logged, at most 10 lines in
 * 10 s, then a count). */
#define CBUS_SEND_QUEUE_MAX 256
int cbus_send_signal_nowait(cbus_conn_t *conn, const char *subject, const void *payload,
                            unsigned length);
/* Sends a signal to the provider of the longest provided prefix of subject
 * alone (a signal addressed to the provider's bus name, which the daemon
 * hands to that name's owner only), never to other connections whose
 * filters match: for signals that carry values to a provider. The provider
 * receives it like a broadcast (its filter must take the subject). 0 when
 * sent, as cbus_send_signal; CBUS_ERR_NO_PROVIDER when no program provides
 * a prefix of subject, CBUS_ERR_SELF when this program provides it (nothing
 * sent in either case); otherwise the failures of cbus_send_signal. As with
 * a broadcast, a signal sent while the provider is leaving the bus reaches
 * nobody. */
int cbus_send_signal_to_provider(cbus_conn_t *conn, const char *subject, const void *payload,
                                 unsigned length);
/* Replies to the request being handled (or the one made current by
 * cbus_copy_sender_ctx). 0 when sent; negative when there is no current
 * request or it was already answered. */
int cbus_send_reply(cbus_conn_t *conn, const void *payload, unsigned length);

cbus_sender_ctx_t *cbus_store_sender_ctx(cbus_conn_t *conn);
void cbus_copy_sender_ctx(cbus_conn_t *conn, cbus_sender_ctx_t *saved);
void cbus_free_sender_ctx(cbus_sender_ctx_t *saved);

/* Failures of a request (cbus_get_reply) and of the send operations. They
 * are negative errno values above 13, so none of them can be mistaken for
 * an answer of a service, whose result codes lie in -1 ... -13. */
enum cbus_result {
    /* No program provides a prefix of the subject (at once, nothing sent). */
    CBUS_ERR_NO_PROVIDER = -EHOSTUNREACH,
    /* This program's own bus connection is gone (daemon ended or closed it);
     * it never comes back: the program must be restarted. */
    CBUS_ERR_NOT_CONNECTED = -ENOTCONN,
    /* The bus daemon refused the message (its policy). */
    CBUS_ERR_REFUSED = -ECONNREFUSED,
    /* The provider left the bus while the request was pending. */
    CBUS_ERR_PROVIDER_GONE = -ECONNRESET,
    /* No reply within CBUS_TIMEOUT_MS, or the daemon's reply_timeout. */
    CBUS_ERR_TIMEOUT = -ETIMEDOUT,
    /* The provider's handler neither answered nor saved the sender. */
    CBUS_ERR_NOT_ANSWERED = -ENOMSG,
    /* The prefix is provided by this same program (nothing sent). */
    CBUS_ERR_SELF = -EDEADLK,
    /* An error reply the platform does not know (a foreign provider). */
    CBUS_ERR_ERROR_REPLY = -EPROTO,
    /* A reply that is not one byte array. */
    CBUS_ERR_BAD_REPLY = -EBADMSG,
    /* A reply larger than an int can count. */
    CBUS_ERR_TOO_BIG = -EMSGSIZE,
    /* Out of memory, or the message could not be queued for sending. */
    CBUS_ERR_NO_BUFFER = -ENOBUFS,
    /* A null handle or connection, or a subject that is not valid UTF-8. */
    CBUS_ERR_INVALID = -EINVAL,
    /* The sender of a message has left the bus: the daemon cannot tell who
     * it was any more. */
    CBUS_ERR_SENDER_GONE = -ECONNABORTED,
    /* cbus_sender_lookup: the daemon has been asked and has not answered
     * yet; the sender handler is told when it does. */
    CBUS_ERR_PENDING = -EINPROGRESS,
};

/* Who sent a message, as the bus daemon vouches for it (its connection's
 * credentials), never anything the sender wrote itself. */
#define CBUS_SENDER_GROUPS_MAX 64
typedef struct cbus_sender {
    char name[256];                          /* unique bus name, ":1.42" */
    uint32_t uid;                            /* user id of the sending process */
    unsigned ngroups;                        /* entries of groups */
    uint32_t groups[CBUS_SENDER_GROUPS_MAX]; /* its group ids, as the daemon lists them */
} cbus_sender_t;

/* Fills *sender with the sender of the message being handled (a request or
 * a signal, while its handler runs) or of the one made current by
 * cbus_copy_sender_ctx. Asks the bus daemon, one blocking call like a
 * request (messages arriving meanwhile are dispatched afterwards). 0, or:
 * CBUS_ERR_INVALID without a current message; CBUS_ERR_SENDER_GONE when the
 * sender has already left the bus; CBUS_ERR_TOO_BIG when it is in more than
 * CBUS_SENDER_GROUPS_MAX groups (a list cut short could miss a group that a
 * rule names); CBUS_ERR_ERROR_REPLY when the daemon does not tell both the
 * user and the groups; another failure of enum cbus_result when it cannot be
 * asked. *sender is cleared on every failure. A connection that keeps its
 * senders' credentials (cbus_conn_set_sender_cb) answers a known sender
 * without asking. */
int cbus_sender_get(cbus_conn_t *conn, cbus_sender_t *sender);

/* Told, from the loop, the answer about unique that cbus_sender_lookup
 * waited for: 0 (the next lookup gives the credentials) or the failure a
 * lookup would give, CBUS_ERR_SENDER_GONE when the name left the bus before
 * the daemon was asked. unique is valid during the call only. */
typedef void (*cbus_sender_cb)(cbus_conn_t *conn, const char *unique, int result, void *user);
/* Makes conn keep the credentials of the names that send to it, and sets
 * the handler of the answers (one blocking call to the daemon, at start:
 * the watch of names that leave the bus). 0, or a failure of enum
 * cbus_result. */
int cbus_conn_set_sender_cb(cbus_conn_t *conn, cbus_sender_cb handler, void *user);
/* The credentials of the connection unique (a sender's unique bus name),
 * never waiting for the daemon: 0 with *sender filled when they are known;
 * CBUS_ERR_PENDING when they are not yet (the first lookup of a name asks
 * the daemon once, asynchronously, and the sender handler is told of the
 * answer); a failure as for cbus_sender_get once the daemon has told it
 * (CBUS_ERR_SENDER_GONE: the name had left; failures of the question
 * itself are not kept, so the next lookup asks again). The daemon is asked
 * once per name: the answer is kept until the daemon announces that the
 * name has left the bus, which comes after every message the name sent.
 * CBUS_ERR_INVALID without cbus_conn_set_sender_cb. Lines about senders the
 * daemon cannot vouch for are rate-limited (at most 10 in 10 s, then a
 * count). *sender is cleared unless 0 is returned. */
int cbus_sender_lookup(cbus_conn_t *conn, const char *unique, cbus_sender_t *sender);

/* The unique bus name (":1.42") of the sender of the current message (as
 * for cbus_sender_get), valid while it is current; null without one. No
 * call to the daemon. */
const char *cbus_sender_name(cbus_conn_t *conn);
/* Whether the sender of the current message is the connection that
 * provides exactly prefix: 1 when it is, 0 when it is not or nobody
 * provides it; CBUS_ERR_INVALID without a current message, or another
 * failure of enum cbus_result when the daemon cannot be asked. From the
 * connection's provider cache: the daemon is asked (one blocking call) the
 * first time a prefix is asked for, its name watch keeps the answer
 * current afterwards, so a check costs no call per message. A provider that
 * has left and come back is the new connection only. */
int cbus_sender_is_provider(cbus_conn_t *conn, const char *prefix);

/* Returns once the connection that joined the bus as name (the name given
 * to cbus_conn_create; the first of them when several did) has handled every
 * message conn sent before the call, at most timeout_ms: one round trip to
 * it (an introspection call, which the shipped bus policies allow anyone).
 * For a program that announces something and then leaves the bus: the
 * receiver may ask the daemon who sent the announcement only while its
 * sender is still connected. 0 once it answered; CBUS_ERR_NO_PROVIDER when
 * no connection of that name is on the bus; CBUS_ERR_TIMEOUT when it did not
 * answer in time; another failure of enum cbus_result. Blocks like a
 * request. */
int cbus_wait_handled(cbus_conn_t *conn, const char *name, unsigned timeout_ms);

/* Hands the messages that have arrived on conn (read by sd-bus, or waiting
 * in its socket) to its handlers now, at most max of them, without waiting
 * for more. A program that queues its messages uses it to take every
 * message off the bus before it serves the next one. Returns the number
 * handed over; CBUS_ERR_INVALID from inside one of conn's own handlers. */
int cbus_take_pending(cbus_conn_t *conn, unsigned max);

/* Takes no new work from the bus: gives up the names of every prefix conn
 * provides (requests for them fail at once with CBUS_ERR_NO_PROVIDER from
 * then on) and stops receiving broadcast signals. Returns once the daemon
 * has done so; every message it routed to conn before is then waiting on
 * conn, for cbus_take_pending. Requests already received can still be
 * answered. 0, or a failure of enum cbus_result. */
int cbus_withdraw(cbus_conn_t *conn);

/* Null when the request could not be sent. */
cbus_request_t *cbus_send_request(cbus_conn_t *conn, const char *subject, const void *payload,
                                  unsigned length);
/* Blocks until the reply of handle (which it consumes) is there. Returns the
 * reply length and stores a malloc block the caller frees (null for an empty
 * reply), or one of the failures of enum cbus_result. The request goes out
 * when this is called. The wait is CBUS_TIMEOUT_MS milliseconds (default
 * 25000; a value that is not a number in 1 ... 3600000 is logged once and the
 * default used); the bus daemon's reply_timeout caps it. */
int cbus_get_reply(cbus_conn_t *conn, cbus_request_t *handle, void **reply);

/* How long cbus_get_reply on conn waits for a reply, in milliseconds (as
 * above). A provider can tell from it when its requester has given up. */
int cbus_timeout_ms(cbus_conn_t *conn);

int cbus_client_init_cb(cbus_conn_t *conn);
int cbus_client_signal_cb_add(cbus_conn_t *conn, const char *prefix, cbus_client_signal_cb handler,
                              void *user);

#ifdef __cplusplus
}
#endif
#endif
