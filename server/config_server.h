/* kescfg, the configuration server: start-up, name routing, the server-side
 * configuration API and the operations the server offers its databases.
 *
 * A full configuration name is a database part and a record path joined by
 * the first '.': "kescfg.net.mode" names the record "net.mode" of the
 * database "kescfg". Everything here runs on the event-loop thread. */
#ifndef KES_CONFIG_SERVER_H
#define KES_CONFIG_SERVER_H

#include "cbus.h"
#include "config_proto.h"
#include "fdloop.h"
#include "vell.h"

#include <stdint.h>

#ifdef __cplusplus
class ConfigDatabase;
extern "C" {
#else
typedef struct ConfigDatabase ConfigDatabase;
#endif

/* readm reports each matching record through this; prefix, when not null, is
 * joined to name with '.' to form the full name. */
typedef void (*ConfigReadmCallback)(void *ctx, const char *prefix, unsigned type, const char *name,
                                    const void *value, unsigned len);
/* A database hands its pending changes to this: one call per changed record,
 * then one call with a null name that closes the batch. */
typedef void (*ConfigChangeCallback)(const char *dbName, unsigned extra, unsigned type,
                                     const char *name, void *value, unsigned len);

/* Longest database part that routing compares. */
#define CONFIG_DB_NAME_MAX 16u
/* Signals held back while busy; further ones are discarded. */
#define CONFIG_SERVER_MAX_HELD 10
/* Largest value a read request may ask for; a larger maximum is served as
 * this one, so no client can size the server's reply buffer at will. */
#define CONFIG_SERVER_READ_MAX KES_CONFIG_READ_MAX_VALUE
/* Items of a readv request are read into a buffer of this size. */
#define CONFIG_SERVER_READV_BUF 4096u
/* Value bytes one readv reply carries at most. Items past it are answered
 * KES_CONFIG_ERR_NOT_READ without a value and without being read, so the
 * reply stays within the request's size plus this, however many items a
 * request names. */
#define CONFIG_SERVER_READV_VALUES_MAX (1024u * 1024u)
/* Items of one readv request read at once (each on a connection of its own
 * to the settings web service); the reply keeps the request's order. */
#define CONFIG_SERVER_READ_PARALLEL 8u
/* Items of one readv request read at most; the items past it are answered
 * KES_CONFIG_ERR_NOT_READ without a value and without being read. Nor is an
 * item read once the request has waited longer than its requester waits for
 * the reply (cbus_timeout_ms): the rest are answered KES_CONFIG_ERR_NOT_READ
 * unread, so that a request nobody waits for no longer holds the server. */
#define CONFIG_SERVER_READV_ITEMS_MAX 1000u
/* Bounds of a listing (readm, delm, factory reset), so that no pattern and
 * no answer of the settings service holds the server for long or makes it
 * hold much: at most CONFIG_SERVER_LIST_ITEMS_MAX settings, with at most
 * CONFIG_SERVER_LIST_PATH_BYTES_MAX bytes of record paths, are listed (the
 * whole settings tree of a device, docs/architecture.md), and at most
 * CONFIG_SERVER_LIST_COLLECTIONS_MAX collections walked; a PROPFIND answer
 * beyond CONFIG_SERVER_LIST_ANSWER_MAX bytes is refused; no exchange of the
 * listing, its reads or its deletes starts after
 * CONFIG_SERVER_LIST_TIME_MAX_MS (each exchange lasts 2 s at most, a
 * PROPFIND 10 s). More
 * settings than the first two bounds take make the listing's result
 * KES_CONFIG_ERR_TOO_MANY, with what was listed delivered (readm) or
 * deleted (delm). The values of a readm reply are read as a readv's items
 * are, each into CONFIG_SERVER_READV_BUF bytes, at most
 * CONFIG_SERVER_READM_VALUES_MAX value bytes in all; the settings listed but
 * not read (longer than that buffer, past that bound or the time bound) are
 * in the reply without a value, KES_CONFIG_ERR_NOT_READ, for the caller to
 * read alone. */
#define CONFIG_SERVER_LIST_ITEMS_MAX 100000u
#define CONFIG_SERVER_LIST_PATH_BYTES_MAX (8u * 1024u * 1024u)
#define CONFIG_SERVER_LIST_COLLECTIONS_MAX 10000u
#define CONFIG_SERVER_LIST_ANSWER_MAX (64u * 1024u * 1024u)
#define CONFIG_SERVER_LIST_TIME_MAX_MS 20000u
#define CONFIG_SERVER_READM_VALUES_MAX (8u * 1024u * 1024u)
/* The record-path pattern of every setting of a database. */
#define CONFIG_ALL_SETTINGS_PATTERN "*"
/* Longest record path the HTTP database turns into an address; a longer one
 * names no setting (-2, no exchange). */
#define CONFIG_RECORD_PATH_MAX 1024u
/* Trace flag of the database traces. */
#define CONFIG_TRACE_DATABASE 8
/* Deployment setting with the settings web service's base address. */
#define CONFIG_SETTINGS_URL_ENV "KESCFG_SETTINGS_URL"
#define CONFIG_SETTINGS_URL_DEFAULT "http://127.0.0.1:8080/setting/"

/* The program's event loop, created in main. */
extern _fdloop_t *fdl;

/* ---- The database seam ----
 * The server routes every name to one database, which it is handed: kescfg's
 * main builds the HTTP database (kes_config_init) and hands it over; tests
 * and the fuzz target hand over a fake the same way. The caller keeps the
 * database, which must outlive its use; without one every name answers
 * KES_CONFIG_ERR_NO_DATABASE. The exported variable kes_db behind it is
 * set and read only in config_server_api.cpp. */

/* Installs db (null: none) and returns the database installed before.
 * Between messages only, on the loop's thread. */
ConfigDatabase *config_server_use_database(ConfigDatabase *db);
/* The installed database, or null. */
ConfigDatabase *config_server_database(void);

/* ---- Start-up ---- */

/* Joins the bus as "Kes-Config-mgr" and takes the prefix "kes_config.";
 * the database is the one installed before (config_server_use_database).
 * A bus that cannot be reached stops the program
 * through vell_panic; a prefix that cannot be provided (another server owns
 * it, or the bus policy forbids it) ends it with EXIT_FAILURE after
 * cbus_provide's "REFUSED" log line. */
void kes_config_server_init(_fdloop_t *loop);
/* Counterpart of kes_config_server_init; the connection and the database
 * stay as they are. */
void kes_config_server_exit(void);
/* How long a stop goes on carrying out what has arrived. */
#define CONFIG_SERVER_STOP_MS 5000u
/* The stop (kescfg's SIGTERM): gives up the server's names on the bus, so
 * that new requests fail at once, and its signal filter (cbus_withdraw);
 * then carries out the messages that had arrived before (queued here, read
 * by the bus library, or still in the socket), round-robin as ever, until
 * none is left or CONFIG_SERVER_STOP_MS have passed (a message begun by
 * then is finished: an exchange lasts 2 s at most). The messages left, with
 * those busy mode still holds, are logged with their count, "Stopped: %u
 * messages that had arrived were not carried out" at LOG_ERR (else
 * "Stopped: every message that had arrived was carried out"), and
 * returned; the requests among them are answered as not answered. The
 * caller ends the loop. */
unsigned config_server_stop(void);
/* kescfg's main (config_server_main.cpp), before kes_config_server_init:
 * builds the database "kescfg" on the settings web service named by
 * KESCFG_SETTINGS_URL, with the server's trace object configTrace
 * (config_database_trace), and installs it; never released. Memory that
 * cannot be had ends the program at the assertion of config_server_api,
 * 170. */
void kes_config_init(void);

/* ---- Name routing ---- */

/* The database whose name equals the database part of name, or null. */
ConfigDatabase *config_name_to_db(const char *name);
/* The record path: the text after the first '.' of name (pointing into
 * name), or null when name has no '.'. */
const char *config_name_to_rec(const char *name);

/* Whether the record path of name has one spelling
 * (config_database_path_single in config_database.h): KES_CONFIG_OK, or
 * KES_CONFIG_ERR_BAD_NAME. A name without a record path passes: it names no
 * setting, and the database answers it so. Whatever its database part, so
 * that "other..x" is refused as "kescfg..x" is. The bus side checks every
 * name of a message with these before any access rule, exchange or change
 * signal can see it; the HTTP database refuses such record paths too. */
int config_name_check(const char *name);
/* The same for a pattern (readm, delm): config_database_pattern_single. */
int config_pattern_check(const char *pattern);
/* The same for stat, sync and access, whose name may stand for the names
 * below it: a database name alone ("kescfg", "kescfg.") passes, and a
 * record path may end in one '.' ("kescfg.net."). */
int config_scope_check(const char *name);

/* ---- Server-side configuration API; -2 for a name of no database ---- */

int kes_config_sync(const char *name);
/* *len is set to 0 first; *type is the type asked for on entry and the type
 * delivered on return. */
int kes_config_read_typed(const char *name, void *buf, unsigned bufLen, unsigned *len,
                          unsigned *type);
/* One item of kes_config_read_many: name, buf and bufLen in (the caller's),
 * type in and out as for kes_config_read_typed, len and result out. */
typedef struct kes_config_read_item {
    const char *name;
    void *buf;
    unsigned bufLen;
    unsigned len;
    unsigned type;
    int result;
} kes_config_read_item_t;
/* Reads every item as kes_config_read_typed would, each item's results in the
 * item; up to CONFIG_SERVER_READ_PARALLEL reads are carried out at once. */
void kes_config_read_many(kes_config_read_item_t *items, unsigned n);
int kes_config_write_typed(const char *name, const void *data, unsigned len, unsigned type);
int kes_config_readm_cb(const char *pattern, ConfigReadmCallback cb, void *ctx);
int kes_config_status(const char *name, unsigned *status);
int kes_config_deletem(const char *pattern);
/* Deletes every setting the database can list (its delm of
 * CONFIG_ALL_SETTINGS_PATTERN) and returns that result: 0 when all are gone,
 * -1 when the settings service cannot list or delete, -2 when it failed. */
int kes_config_factory_reset(void);
/* Sends the changes the database accepted since the last call as one change
 * signal (config_change_cbus_cb); nothing when there were none. The bus side
 * calls it after each write, multi-write, pattern delete and factory reset
 * it carried out, so that each such message gives at most one batch. */
void kes_config_send_changes(void);

/* ---- Bus side ---- */

/* Intake: the handlers registered on the server's connection only take each
 * message into its sender's queue (config_serve_queue.h: order kept per
 * sender, a queued write superseded by a later write of the same sender and
 * name, CONFIG_SERVER_QUEUE_MSGS_MAX messages and
 * CONFIG_SERVER_QUEUE_BYTES_MAX bytes per sender; further signals dropped,
 * further requests answered at once with KES_CONFIG_ERR_BUSY in their own
 * layout, both logged with their count). A deferred handler of the loop (fdloop_defer_add) then
 * carries them out one at a time, the senders in turn, taking every message that has arrived off
 * the bus before each (cbus_take_pending), so that one sender's flood delays
 * another sender's request by at most one message. The request "confirm" is
 * answered (0 and the server's run) when its turn comes: its sender's earlier
 * messages are carried out by then.
 *
 * The handlers that carry a message out, both returning 0 (tests call them
 * directly, as a message's turn does).
 * The operation word after "kes_config." (at most 16 characters) selects
 * the handler through the operation table (KES_CONFIG_OPERATIONS in
 * config_proto.h: each word's kind, payload and reply layout, and whether
 * kescfg serves it); the text after the next '.' is the name. A subject
 * without the prefix is a broken invariant (the daemon only routes the
 * prefix here). What the served requests answer in their layouts:
 *   read           the header and the value; the asked maximum is capped
 *                  at CONFIG_SERVER_READ_MAX; a payload shorter than a read
 *                  request gets a reply of -6 and nothing is read.
 *   readv          one item per request item, in order, the read's result as
 *                  its status, each read into CONFIG_SERVER_READV_BUF bytes;
 *                  past CONFIG_SERVER_READV_VALUES_MAX value bytes, past
 *                  CONFIG_SERVER_READV_ITEMS_MAX items and once the
 *                  request is older than cbus_timeout_ms,
 *                  KES_CONFIG_ERR_NOT_READ without a value and without a
 *                  read (never -7, which delivers a cut value); a broken value
 *                  buffer is logged and its readable items answered -6
 *                  unread; an empty request gets an empty reply.
 *   readm          the header (result, count) and the items, or an empty
 *                  reply when there are none and the listing was carried
 *                  out (a service without PROPFIND lists none); a listing
 *                  that failed (-2) or stopped at its bound (-16) puts its
 *                  result in the header's first word, with what it listed;
 *                  an item listed and not read is KES_CONFIG_ERR_NOT_READ
 *                  without a value.
 *   stat           the result and the status word.
 *   factory_reset  kes_config_factory_reset's result, then the
 *                  change batch.
 *   access         0, the caller's level
 *                  for the name and the lowest below it.
 *   confirm        0 and the server's run.
 *   other words    (none of the table's, not a request, not served)
 *                  "Unknown cbus request %s" at LOG_ERR and no reply (the
 *                  platform answers it as not answered).
 * Signals: write (a short payload or one whose
 * length runs past it is dropped), writev (a broken value buffer is dropped
 * whole), delm, sync; each write, writev and delm is followed by its change
 * batch. Dropped signals are logged "Malformed cbus signal %s, %u bytes
 * dropped", other words "Unknown cbus signal %s", both at LOG_ERR; signal
 * results are not reported.
 * Names, before anything else (config_name_check and its kin): a read,
 * stat or access request for a name of another spelling is answered
 * KES_CONFIG_ERR_BAD_NAME, a readv item so in its place, unread; a readm with
 * a header alone carrying it; a signal (write, delm, sync, a
 * writev with any such item) is dropped on arrival, before its access check.
 * Each is logged "Name refused: %s of \"%s\": the name has another spelling"
 * at LOG_WARNING, at most 20 lines in 10 s and then the count of the others.
 * Access (config_server_access.h): every message's when its turn comes, on
 * the credentials learnt for its sender once, without waiting
 * (cbus_sender_lookup): a sender not known yet is held, its messages
 * waiting in its own bounded queue, until the daemon has answered; one that
 * left the bus before has its messages dropped and counted in one line.
 * Read, stat need read
 * access to the name (stat of a database name alone to its names), each
 * readv item (a refused one answered KES_CONFIG_ERR_ACCESS without a value,
 * unread), readm leaves out the names the caller may not read, factory_reset
 * needs write access to every name of the database; a refused request is
 * answered KES_CONFIG_ERR_ACCESS. A signal the rules refuse is dropped
 * before it can be carried out or held (a writev with one refused name
 * whole); a held one is not checked again when it is carried out. The
 * handlers here ask the daemon who the current sender is themselves (tests
 * call them directly). Lines other programs can cause (unknown words,
 * malformed payloads, senders gone) are logged at most 20 in 10 s, then a
 * count. */
int config_server_request_cbus_cb(void *conn, const char *subject, const void *payload,
                                  unsigned len);
int config_server_signal_cbus_cb(void *conn, const char *subject, const void *payload,
                                 unsigned len);
int config_server_other_cbus_cb(void *conn, const char *subject, const void *payload, unsigned len);

/* Writes every item of a value buffer; the OR of the write results. */
int config_server_writev(const void *payload, uint32_t len);
/* Busy mode: while set, signals about names beginning "cfg" are held and
 * carried out in arrival order when it is cleared. */
void config_server_set_busy(int busy);
/* Change-notification sink, a ConfigChangeCallback. A record of a name that
 * not every user may read (config_access_everyone_level below read) goes out
 * with its type and without its value. */
void config_change_cbus_cb(const char *dbName, unsigned extra, unsigned type, const char *name,
                           void *value, unsigned len);
/* Sends a validation request; the payload stays the caller's. Returns the
 * platform's send result. */
int config_server_send_validate_req(const char *subject, const void *payload, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
