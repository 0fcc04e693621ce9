/* Client library of the configuration service: reads, writes, listings,
 * deletes and syncs of the settings that kescfg keeps, change subscriptions
 * and validators. Every call is one bus message under "kes_config.".
 *
 * Requests (reads, readv, readm, stat, factory_reset, modifyv, access) wait for the
 * server's reply on the event-loop thread; signals (writes, writev, delm,
 * sync) return once sent. All calls and callbacks run on the thread of the
 * platform event loop; kes_config_init_cbus() comes first.
 *
 * Results: 0 for success, else a negative code of enum kes_config_result
 * (config_proto.h): the server's (-2, -5, -6, -7) and the library's own
 * (KES_CONFIG_ERR_NOT_SUPPORTED from kes_config_readm and
 * kes_config_validator_register, KES_CONFIG_ERR_BUS,
 * KES_CONFIG_ERR_VALUE_TOO_LONG, KES_CONFIG_VBUF_MALFORMED from the vector
 * calls, KES_CONFIG_PROTO_SHORT for a reply of another length than its
 * layout), or a negative failure value of the bus passed through unchanged.
 * A reply is another process's data: a malformed one gives a result code,
 * never an end of the calling program, and the caller's outputs stay as they
 * were. Only the caller's own arguments (null callbacks, overlong validator
 * names) are asserted on. */
#ifndef KES_CONFIG_CLIENT_H
#define KES_CONFIG_CLIENT_H

#include "cbus.h"
#include "config_proto.h"
#include "kes_config_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Validators start every item's result at this verdict. */
#define KES_CONFIG_VERDICT_NONE 2
/* Longest validator name. */
#define KES_CONFIG_VALIDATOR_NAME_MAX 59
/* Most items of one proposal that reach a validator; a proposal with more
 * records is judged and answered on its first KES_CONFIG_VALIDATE_MAX_ITEMS. */
#define KES_CONFIG_VALIDATE_MAX_ITEMS 2708

/* Receives the matching items of one change signal, or the items of one
 * proposal (set each item's result to the verdict). names and values point
 * into the received message and are valid only during the call. */
typedef void (*kes_config_change_cb)(uint32_t count, kes_config_item_t *items, void *user);
typedef void (*kes_config_validate_cb)(uint32_t count, kes_config_item_t *items, void *user);

/* Binds the library to conn for requests and signals it sends, and to
 * signal_conn (conn when null) for signals it receives. A null conn stops the
 * program ("Could not connect to cbus server"). Returns 0. */
int kes_config_init_cbus(cbus_conn_t *conn, cbus_conn_t *signal_conn);

int kes_config_sync(const char *name);
int kes_config_factory_reset(void);

/* Reads one item of any type into buf (size bytes); *len gets the bytes
 * copied and *type the type, also when the result is a failure code. */
int kes_config_read_typed(const char *name, void *buf, uint32_t size, uint32_t *len, int32_t *type);
/* -6 when the item is not a 4-byte int; value untouched on failure. */
int kes_config_read_int(const char *name, int32_t *value);
/* Zero-terminated text, cut to size - 1 characters (result 0); -7 without a
 * buffer; -6 for another type (nothing written). */
int kes_config_read_string(const char *name, char *buf, uint32_t size);

/* The write window. Every signal (writes, writev, delm, sync, validator
 * messages) is kept by the library until the server confirms it: the request
 * "confirm", which the server answers once it has carried out every earlier
 * message of this program, with the number of its run. A confirmation from
 * the run that confirmed before covers every kept signal; one from another
 * run (the server was stopped or killed and started again meanwhile, and
 * what was sent around it may be lost) covers none: the library sends the
 * kept signals again, in their order, and asks again. Writes are idempotent
 * per name, so one carried out twice leaves what one leaves.
 * The signal that makes KES_CONFIG_WRITE_WINDOW kept ones waits for their
 * confirmation (at most CBUS_TIMEOUT_MS per attempt); every request confirms
 * kept signals before it is sent, so it sees them carried out. A server that
 * leaves "confirm" unanswered (CBUS_ERR_NOT_ANSWERED: it does not know the
 * request) turns the window off for this connection: signals are then sent
 * and forgotten. */
#define KES_CONFIG_WRITE_WINDOW 32u

/* Waits until the server has carried out every signal this program has sent
 * (sending the kept ones again to a new run of the server, as above); for a
 * program that must know its writes are carried out before it ends or
 * waits. 0 once confirmed (or with the window off or nothing kept); else
 * the failure of the request (the signals stay kept for the next try). */
int kes_config_confirm(void);

/* Writes are signals to the server alone (no other bus member receives the
 * value): 0 once sent and kept, whatever the server makes of it; the bus's
 * failure value (enum cbus_result) when it could not be sent,
 * CBUS_ERR_NO_PROVIDER when no server provides "kes_config." (nothing is
 * sent). Deletes of one name are writes; kes_config_deletem and
 * kes_config_sync are broadcasts. While the window is full and its
 * confirmation fails, a signal is not sent and gives that failure (also
 * KES_CONFIG_PROTO_SHORT for a confirm reply of another length, or the
 * server's result code in it). */
int kes_config_write_typed(const char *name, const void *data, uint32_t len, int32_t type);
int kes_config_write_int(const char *name, int32_t value);
int kes_config_write_string(const char *name, const char *text);
int kes_config_delete(const char *name);
int kes_config_deletem(const char *pattern);

/* items[k] is filled by the k-th record of the reply; records beyond count
 * are dropped. An item asks for its type (a record of another type is
 * KES_CONFIG_ERR_TYPE), or for any type with KES_CONFIG_TYPE_ANY and then
 * gets the type delivered in its type field. An item the server left unread
 * (the request as a whole too large) is KES_CONFIG_ERR_NOT_READ. */
int kes_config_readv(const char *prefix, uint32_t count, kes_config_item_t *items);
/* writev and modifyv send each item's value: an int's four bytes; a
 * string's text up to its first zero byte and the terminator, or, when its
 * length is not 0, its length bytes as they are, zero bytes included (as
 * kes_config_write_typed sends them: the server takes a last zero byte for
 * the terminator); any other type's size bytes. A string's size is not
 * used, so items a readv filled are written back as they were read. */
int kes_config_writev(const char *prefix, uint32_t count, kes_config_item_t *items);
/* Returns the first non-zero per-item result, in item order, or 0. */
int kes_config_modifyv(const char *prefix, uint32_t count, kes_config_item_t *items);
/* Lists the items matching pattern. *items is one malloc block (the array,
 * followed by the names and values it points to) that the caller releases
 * with one free whenever it is non-null, whatever the result; an empty
 * listing gives 0 with *count 0 and *items null. A listing the server could
 * not carry out whole gives its result (KES_CONFIG_ERR_NO_DATABASE,
 * KES_CONFIG_ERR_TOO_MANY past the server's bound), with the items it
 * listed; an item listed and not read has result KES_CONFIG_ERR_NOT_READ
 * and no value. */
int kes_config_readm(const char *pattern, uint32_t *count, kes_config_item_t **items);
/* status may be null. */
int kes_config_status(const char *name, int32_t *status);
/* What the server's access rules let this program do (the server asks the
 * bus daemon who sent the request): *level for name itself (a database name
 * alone, "kescfg", for its names), *lowest for the names that begin with
 * it, each KES_CONFIG_ACCESS_NONE, _READ or _WRITE (either pointer may be
 * null; untouched on failure). 0, KES_CONFIG_PROTO_SHORT for a reply of
 * another length, or the bus's failure value (a server without access rules
 * support leaves it unanswered: CBUS_ERR_NOT_ANSWERED). */
int kes_config_access(const char *name, int32_t *level, int32_t *lowest);

/* Change subscriptions: callback gets the items of each change signal whose
 * names begin with pattern. Change signals and validation proposals count
 * only when they come from the connection that provides "kes_config." (the
 * bus tells the sender); those of any other sender are dropped, and each
 * such sender is logged once (level warning). Deregistration removes the first entry with the
 * same pattern and user value. Both return 0. */
int kes_config_change_register(const char *pattern, kes_config_change_cb callback, void *user);
int kes_config_change_deregister(const char *pattern, kes_config_change_cb callback, void *user);
/* Announces a validator called name (at most 59 characters) and registers
 * it: 0 once the announcement is sent; -1 when it cannot be sent, and then
 * the validator is not registered either. */
int kes_config_validator_register(kes_config_validate_cb callback, const char *name, void *user);

/* Signal handlers that kes_config_init_cbus installs. */
void kes_config_on_change(void *unused1, void *unused2, const char *subject, const void *payload,
                          unsigned length);
void kes_config_on_validate(void *unused1, void *unused2, const char *subject, const void *payload,
                            unsigned length);

#ifdef __cplusplus
}
#endif
#endif
