/* The platform message bus: requests with exactly one reply, and signals.
 * Subjects are NUL-terminated texts, payloads byte blocks (null with length 0
 * allowed). A payload handed to a send operation stays the caller's; one
 * handed to a handler is valid only during the call. */
#ifndef VORN_CBUS_H
#define VORN_CBUS_H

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
/* Routes requests whose subject begins with prefix to conn; the longest
 * provided prefix wins. Negative (-EEXIST, logged "REFUSED") when another
 * connection provides it, -EACCES when the bus policy forbids it. */
int cbus_provide(cbus_conn_t *conn, const char *prefix);
/* Signals whose subject begins with prefix (byte-wise) reach conn. Filters
 * add up; a connection never receives its own signals. */
int cbus_filter(cbus_conn_t *conn, const char *prefix);

/* 0 when sent. */
int cbus_send_signal(cbus_conn_t *conn, const char *subject, const void *payload, unsigned length);
/* Replies to the request being handled (or the one made current by
 * cbus_copy_sender_ctx). 0 when sent; negative when there is no current
 * request or it was already answered. */
int cbus_send_reply(cbus_conn_t *conn, const void *payload, unsigned length);

cbus_sender_ctx_t *cbus_store_sender_ctx(cbus_conn_t *conn);
void cbus_copy_sender_ctx(cbus_conn_t *conn, cbus_sender_ctx_t *saved);
void cbus_free_sender_ctx(cbus_sender_ctx_t *saved);

/* Null when the request could not be sent. */
cbus_request_t *cbus_send_request(cbus_conn_t *conn, const char *subject, const void *payload,
                                  unsigned length);
/* Blocks until the reply of handle (which it consumes) is there. Returns the
 * reply length and stores a malloc block the caller frees (null for an empty
 * reply); negative when no provider exists (-ENOENT, at once), it went away
 * (-ECONNRESET), did not answer within CBUS_TIMEOUT_MS (-ETIMEDOUT, default
 * 25000), its handler neither answered nor saved the sender (-ENOMSG, at
 * once), or the prefix is provided by this same program (-EDEADLK, not
 * sent). The request goes out when this is called; a null handle gives
 * -EINVAL. */
int cbus_get_reply(cbus_conn_t *conn, cbus_request_t *handle, void **reply);

int cbus_client_init_cb(cbus_conn_t *conn);
int cbus_client_signal_cb_add(cbus_conn_t *conn, const char *prefix, cbus_client_signal_cb handler,
                              void *user);

#ifdef __cplusplus
}
#endif
#endif
