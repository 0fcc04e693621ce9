// Bus side of the configuration server: the intake of messages into the
// per-sender queues and their round-robin service, the request and signal
// handlers, the busy queue of held signals, the stop that serves what has
// arrived, the change-notification sink and the sending of validation
// requests.
#include "config_database.h"
#include "config_proto.h"
#include "config_serve_queue.h"
#include "config_server.h"
#include "config_server_access.h"
#include "config_vbuf.h"
#include "kes_assert.h"
#include "kes_log_window.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" {

// One held signal; every pointer but next and conn is owned by the record.
struct config_server_held_msg {
    config_server_held_msg *next;
    cbus_conn_t *conn;
    cbus_sender_ctx_t *sender_ctx;
    char *subject;
    void *payload;
    uint32_t payload_len;
    cbus_rx_cb handler;
};

// The reply being built for a readv or readm request; buf is a malloc block
// released after the reply is sent.
struct config_server_reply_buf {
    int count;
    uint32_t len;
    char *buf;
    uint32_t values; // value bytes carried so far (readv)
};

// The readv items waiting to be read together; names point into the
// request's payload.
struct config_server_readv_batch {
    config_server_reply_buf *reply;
    const AccessCaller *caller;
    unsigned count;
    unsigned room; // items this batch may hold, decided when it opened
    // No batch opens from then on: the requester has given up waiting.
    std::chrono::steady_clock::time_point give_up;
    kes_config_read_item_t items[CONFIG_SERVER_READ_PARALLEL];
    char values[CONFIG_SERVER_READ_PARALLEL][CONFIG_SERVER_READV_BUF];
};
}

namespace
{

// Carries out a signal that was admitted (config_server.h).
int config_server_signal_dispatch(void *rxConn, const char *subject, const void *payload,
                                  unsigned len);
// Carries out a request of caller.
void config_server_request_dispatch(const AccessCaller &caller, const char *subject,
                                    const void *payload, unsigned len);

const char *const kConnectionName = "Kes-Config-mgr";
// Names of the main configuration service, the ones busy mode holds back.
const char kHeldNamePrefix[] = "cfg.";
const char kHeldItemPrefix[] = "cfg";

_fdloop_t *loop = nullptr;
cbus_conn_t *conn = nullptr;
int busy = 0;
config_server_held_msg *held_head = nullptr;
config_server_held_msg *held_tail = nullptr;
int held_count = 0;
char *change_buf = nullptr;
uint32_t change_len = 0;

// Messages taken off the bus, waiting to be carried out.
kescfg::ServeQueue queue;
// The deferred handler that serves the queue, 0 while none is pending.
int serve_timer = 0;
// This run of the server, as the confirm reply names it.
uint64_t run = 0;
// Requests a stop gave up: kept unanswered until the program ends, when the
// bus daemon tells each caller that the server left without answering. An
// answer "not answered" would say that this server does not know them.
std::vector<cbus_sender_ctx_t *> given_up;
// Messages dropped because their sender left before it was known.
uint64_t gone_dropped = 0;
// Messages taken off the bus before each one carried out, at most: enough
// for every client of the library to have its whole write window here.
const unsigned kTakeAtOnce = 4096;

void check(bool ok, int site)
{
    kes::assert_that(ok, KES_ASSERT_SOURCE_SERVER_CBUS, site);
}

// ---- names of another spelling ----

// Any caller can send them: at most this many lines in a window, the rest
// counted.
const int kNameRefusalLines = 20;
const time_t kNameRefusalWindowS = 10;

// Logs that a message was refused for a name of another spelling (what it
// asked, and the name; the log escapes its control bytes).
void log_bad_name(const char *op, const char *name)
{
    static kes::LogWindow window(kNameRefusalLines, kNameRefusalWindowS);
    if (window.admit_now(LOG_WARNING,
                         "Names of another spelling: %d further refusals not logged\n"))
        vell_slog(LOG_WARNING, "Name refused: %s of \"%s\": the name has another spelling\n", op,
                  name);
}

// The name check of one operation (config_server.h): a result code, the
// refusal logged.
int name_checked(int result, const char *op, const char *name)
{
    if (result != KES_CONFIG_OK) log_bad_name(op, name);
    return result;
}

// The first item name of a multi-write that has another spelling.
int writev_item_spelling(void *ctx, unsigned, const char *name, const void *, unsigned, int)
{
    auto *first = static_cast<std::string *>(ctx);
    if (first->empty() && config_name_check(name) != KES_CONFIG_OK) *first = name;
    return 0;
}

// Whether every name of a signal that has just arrived has one spelling. A
// signal refused here is dropped before any access rule sees it; a writev
// with one such name is dropped whole, as one with a name the rules refuse
// is (a signal reports no result of its own, per item or otherwise).
bool signal_names_single(const char *op, const char *name, const void *payload, unsigned len)
{
    if (std::strcmp(op, KES_CONFIG_OP_WRITE) == 0)
        return name_checked(config_name_check(name), "write", name) == KES_CONFIG_OK;
    if (std::strcmp(op, KES_CONFIG_OP_DELM) == 0)
        return name_checked(config_pattern_check(name), "pattern delete", name) == KES_CONFIG_OK;
    if (std::strcmp(op, KES_CONFIG_OP_SYNC) == 0)
        return name_checked(config_scope_check(name), "sync", name) == KES_CONFIG_OK;
    if (std::strcmp(op, KES_CONFIG_OP_WRITEV) != 0) return true;
    // A refused name holds a '.', so an empty one stands for none found.
    std::string first;
    kes_config_vbuf_parse(payload, len, writev_item_spelling, &first);
    if (first.empty()) return true;
    log_bad_name("multi-write", first.c_str());
    return false;
}

// Lines that another program can cause at will (unknown words, malformed
// payloads, senders gone before they were known): at most this many in a
// window, then a count with the next one logged.
const int kForeignLines = 20;
const time_t kForeignWindowS = 10;
kes::LogWindow foreign_window(kForeignLines, kForeignWindowS);

// True when the next such line may be logged; logs the count of those
// left out first.
bool foreign_may_log()
{
    return foreign_window.admit_now(
        LOG_WARNING, "%d more lines about other programs' messages were not logged\n");
}

// ---- value buffers from other processes ----

int vbuf_check_item(void *, unsigned, const char *, const void *, unsigned, int)
{
    return 0;
}

// True when every record of the buffer lies within it. The check walk's
// callback gives 0, so any other result is the walker's report of a broken
// record.
bool vbuf_well_formed(const void *payload, unsigned len)
{
    return kes_config_vbuf_parse(payload, len, vbuf_check_item, nullptr) == 0;
}

// ---- requests ----

// Reads the batch's items together and adds their records in request order.
void readv_batch_flush(config_server_readv_batch *batch)
{
    if (batch->count == 0) return;
    kes_config_read_many(batch->items, batch->count);
    config_server_reply_buf *reply = batch->reply;
    for (unsigned i = 0; i < batch->count; ++i) {
        const kes_config_read_item_t &item = batch->items[i];
        reply->values += item.len;
        reply->count++;
        reply->len =
            kes_config_vbuf_add(&reply->buf, reply->len, nullptr, static_cast<int>(item.type),
                                item.name, item.buf, item.len, item.result);
    }
    batch->count = 0;
}

// An item is read only while the values carried so far leave room for a
// whole buffer. A batch opens with as many items as are sure to pass that
// test however long the values before them in the batch turn out (each is
// shorter than a buffer), so the reply is the one reading them in turn gives.
// Nor is a batch opened past the request's item bound or once its requester
// has given up waiting.
int config_server_readv_item_cb(void *ctx, unsigned type, const char *name, const void *, unsigned,
                                int)
{
    auto *batch = static_cast<config_server_readv_batch *>(ctx);
    config_server_reply_buf *reply = batch->reply;
    // A refused item is answered without being read; the items before it
    // are read first, so the reply keeps the request's order. A name of
    // another spelling is refused before the rules see it.
    int refusal = name_checked(config_name_check(name), "read", name);
    if (refusal == KES_CONFIG_OK && !batch->caller->may("read", name, AccessLevel::Read))
        refusal = KES_CONFIG_ERR_ACCESS;
    if (refusal != KES_CONFIG_OK) {
        readv_batch_flush(batch);
        reply->count++;
        reply->len = kes_config_vbuf_add(&reply->buf, reply->len, nullptr, static_cast<int>(type),
                                         name, nullptr, 0, refusal);
        return 0;
    }
    if (batch->count == 0) {
        uint32_t left = reply->values < CONFIG_SERVER_READV_VALUES_MAX
                            ? CONFIG_SERVER_READV_VALUES_MAX - reply->values
                            : 0;
        uint32_t whole = left / CONFIG_SERVER_READV_BUF;
        uint32_t items = static_cast<uint32_t>(reply->count) < CONFIG_SERVER_READV_ITEMS_MAX
                             ? CONFIG_SERVER_READV_ITEMS_MAX - static_cast<uint32_t>(reply->count)
                             : 0;
        if (items < whole) whole = items;
        if (std::chrono::steady_clock::now() >= batch->give_up) whole = 0;
        batch->room = whole < CONFIG_SERVER_READ_PARALLEL ? whole : CONFIG_SERVER_READ_PARALLEL;
    }
    if (batch->room == 0) {
        reply->count++;
        reply->len = kes_config_vbuf_add(&reply->buf, reply->len, nullptr, static_cast<int>(type),
                                         name, nullptr, 0, KES_CONFIG_ERR_NOT_READ);
        return 0;
    }
    kes_config_read_item_t &item = batch->items[batch->count];
    item.name = name;
    item.buf = batch->values[batch->count];
    item.bufLen = CONFIG_SERVER_READV_BUF;
    item.len = 0;
    item.type = type;
    item.result = 0;
    if (++batch->count == batch->room) readv_batch_flush(batch);
    return 0;
}

// Answers the readable records of a broken multi-read without reading any.
int config_server_readv_refuse_cb(void *ctx, unsigned type, const char *name, const void *,
                                  unsigned, int)
{
    auto *reply = static_cast<config_server_reply_buf *>(ctx);
    reply->count++;
    reply->len = kes_config_vbuf_add(&reply->buf, reply->len, nullptr, static_cast<int>(type), name,
                                     nullptr, 0, KES_CONFIG_ERR_TYPE);
    return 0;
}

// The readm reply being built and whose it is.
struct config_server_readm_walk {
    config_server_reply_buf *reply;
    const AccessCaller *caller;
    bool check; // the caller may not read every name the pattern can match
};

// A name the caller may not read is left out of the reply.
void config_server_readm_item_cb(void *ctx, const char *prefix, unsigned type, const char *name,
                                 const void *value, unsigned len)
{
    auto *walk = static_cast<config_server_readm_walk *>(ctx);
    if (walk->check) {
        std::string full = prefix ? std::string(prefix) + "." + name : std::string(name);
        if (!walk->caller->may("read", full.c_str(), AccessLevel::Read)) return;
    }
    config_server_reply_buf *reply = walk->reply;
    reply->count++;
    // Type 0: listed and not read.
    int status = type == KES_CONFIG_TYPE_ZERO ? KES_CONFIG_ERR_NOT_READ : KES_CONFIG_OK;
    reply->len = kes_config_vbuf_add(&reply->buf, reply->len, prefix, static_cast<int>(type), name,
                                     value, len, status);
}

void request_readv(const AccessCaller &caller, const char *subject, const char *,
                   const void *payload, unsigned len)
{
    config_server_reply_buf reply = {0, 0, nullptr, 0};
    if (vbuf_well_formed(payload, len)) {
        // The batch holds a value buffer for each item read at once (32 KiB);
        // it is made for the request rather than put on the handler's stack.
        std::unique_ptr<config_server_readv_batch> batch(new (std::nothrow)
                                                             config_server_readv_batch);
        check(batch != nullptr, KES_ASSERT_SERVER_CBUS_READV_BATCH);
        batch->reply = &reply;
        batch->caller = &caller;
        batch->count = 0;
        batch->room = 0;
        batch->give_up =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(cbus_timeout_ms(conn));
        kes_config_vbuf_parse(payload, len, config_server_readv_item_cb, batch.get());
        readv_batch_flush(batch.get());
    } else {
        if (foreign_may_log())
            vell_slog(LOG_ERR, "Malformed cbus request %s, %u bytes\n", subject, len);
        kes_config_vbuf_parse(payload, len, config_server_readv_refuse_cb, &reply);
    }
    cbus_send_reply(conn, reply.buf, reply.len);
    std::free(reply.buf);
}

void request_readm(const AccessCaller &caller, const char *, const char *name, const void *,
                   unsigned)
{
    // A pattern of another spelling is refused in the header, no records.
    int checked = name_checked(config_pattern_check(name), "listing", name);
    if (checked != KES_CONFIG_OK) {
        char header[KES_CONFIG_READM_HDR_SIZE];
        kes_config_readm_hdr_put_result(header, checked, 0);
        cbus_send_reply(conn, header, sizeof header);
        return;
    }
    config_server_reply_buf reply = {0, KES_CONFIG_READM_HDR_SIZE, nullptr, 0};
    // Each matched name is checked unless the caller may read all that the
    // pattern can match.
    std::string head;
    bool whole = config_access_pattern_head(name, &head)
                     ? caller.lowest(head.c_str()) >= AccessLevel::Read
                     : caller.level(name) >= AccessLevel::Read;
    config_server_readm_walk walk{&reply, &caller, !whole};
    int result = kes_config_readm_cb(name, config_server_readm_item_cb, &walk);
    // A listing that failed or stopped at its bound says so in the header,
    // with what it listed; a service without PROPFIND lists nothing.
    bool told = result != KES_CONFIG_OK && result != KES_CONFIG_ERR_NOT_SUPPORTED;
    if (reply.count > 0 || told) {
        char header[KES_CONFIG_READM_HDR_SIZE];
        char *at = reply.count > 0 ? reply.buf : header;
        kes_config_readm_hdr_put_result(at, told ? result : KES_CONFIG_OK,
                                        static_cast<uint32_t>(reply.count));
        cbus_send_reply(conn, at, reply.count > 0 ? reply.len : sizeof header);
    } else {
        cbus_send_reply(conn, nullptr, 0);
    }
    std::free(reply.buf);
}

// A read answered with a result alone, no value.
void refuse_read(int result, int32_t type)
{
    char refusal[KES_CONFIG_READ_RSP_HDR_SIZE];
    kes_config_read_rsp_put(refusal, result, type, 0);
    cbus_send_reply(conn, refusal, sizeof refusal);
}

void request_read(const AccessCaller &caller, const char *subject, const char *name,
                  const void *payload, unsigned len)
{
    kes_config_read_req_t req;
    bool decoded = kes_config_read_req_get(payload, len, &req) == 0;
    // A refusal is answered as any read is: with the type asked for.
    int32_t asked = decoded ? req.type : KES_CONFIG_TYPE_ANY;
    int spelling = name_checked(config_name_check(name), "read", name);
    if (spelling != KES_CONFIG_OK) {
        refuse_read(spelling, asked);
        return;
    }
    if (!caller.may("read", name, AccessLevel::Read)) {
        refuse_read(KES_CONFIG_ERR_ACCESS, asked);
        return;
    }
    if (!decoded) {
        if (foreign_may_log())
            vell_slog(LOG_ERR, "Malformed cbus request %s, %u bytes\n", subject, len);
        refuse_read(KES_CONFIG_ERR_TYPE, KES_CONFIG_TYPE_ANY);
        return;
    }
    // The reply is sized by the sender's maximum, so that maximum is capped.
    uint32_t max = req.max_len < CONFIG_SERVER_READ_MAX ? req.max_len : CONFIG_SERVER_READ_MAX;
    char *reply = static_cast<char *>(std::malloc(KES_CONFIG_READ_RSP_HDR_SIZE + max));
    check(reply != nullptr, KES_ASSERT_SERVER_CBUS_READ_ALLOC);
    unsigned length = 0;
    unsigned type = static_cast<unsigned>(req.type);
    int result =
        kes_config_read_typed(name, reply + KES_CONFIG_READ_RSP_HDR_SIZE, max, &length, &type);
    kes_config_read_rsp_put(reply, result, static_cast<int32_t>(type), length);
    cbus_send_reply(conn, reply, KES_CONFIG_READ_RSP_HDR_SIZE + length);
    std::free(reply);
}

void request_stat(const AccessCaller &caller, const char *, const char *name, const void *,
                  unsigned)
{
    // The HTTP database sets no status word; 0 is sent then.
    unsigned status = 0;
    std::string text;
    int result = name_checked(config_scope_check(name), "status", name);
    if (result == KES_CONFIG_OK)
        result = caller.may("status", config_access_check_name(name, &text), AccessLevel::Read)
                     ? kes_config_status(name, &status)
                     : KES_CONFIG_ERR_ACCESS;
    char reply[KES_CONFIG_STAT_RSP_SIZE];
    kes_config_stat_rsp_put(reply, result, status);
    cbus_send_reply(conn, reply, sizeof reply);
}

// A reset deletes every setting of the database: only a caller that may
// write every name of it may.
void request_factory_reset(const AccessCaller &caller, const char *, const char *, const void *,
                           unsigned)
{
    char reply[KES_CONFIG_RESET_RSP_SIZE];
    ConfigDatabase *db = config_server_database();
    std::string every = db && db->getName() ? std::string(db->getName()) + "." : "";
    if (!caller.may_all("factory reset", every.c_str(), AccessLevel::Write)) {
        kes_config_reset_rsp_put(reply, KES_CONFIG_ERR_ACCESS);
        cbus_send_reply(conn, reply, sizeof reply);
        return;
    }
    kes_config_reset_rsp_put(reply, kes_config_factory_reset());
    cbus_send_reply(conn, reply, sizeof reply);
    kes_config_send_changes();
}

// What the rules give the caller for the name and below it; asking needs no
// access of its own.
void request_access(const AccessCaller &caller, const char *, const char *name, const void *,
                    unsigned)
{
    static_assert(static_cast<int>(AccessLevel::None) == KES_CONFIG_ACCESS_NONE &&
                      static_cast<int>(AccessLevel::Read) == KES_CONFIG_ACCESS_READ &&
                      static_cast<int>(AccessLevel::Write) == KES_CONFIG_ACCESS_WRITE,
                  "access levels on the wire");
    char reply[KES_CONFIG_ACCESS_RSP_SIZE];
    int spelling = name_checked(config_scope_check(name), "access", name);
    if (spelling != KES_CONFIG_OK) {
        kes_config_access_rsp_put(reply, spelling, KES_CONFIG_ACCESS_NONE, KES_CONFIG_ACCESS_NONE);
        cbus_send_reply(conn, reply, sizeof reply);
        return;
    }
    std::string text;
    const char *checked = config_access_check_name(name, &text);
    kes_config_access_rsp_put(reply, KES_CONFIG_OK, static_cast<int32_t>(caller.level(checked)),
                              static_cast<int32_t>(caller.lowest(checked)));
    cbus_send_reply(conn, reply, sizeof reply);
}

// Answered when it is carried out: every message its sender sent before it
// has been carried out by then, since a sender's messages keep their order.
// The run number lets the sender tell this run from the one before, which
// its earlier messages may have reached instead.
void request_confirm(const AccessCaller &, const char *, const char *, const void *, unsigned)
{
    char reply[KES_CONFIG_CONFIRM_RSP_SIZE];
    kes_config_confirm_rsp_put(reply, KES_CONFIG_OK, run);
    cbus_send_reply(conn, reply, sizeof reply);
}

// A number no other run of the server draws: from the kernel's random
// source, or, should that fail, from the clock and the process id.
uint64_t draw_run()
{
    uint64_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof drawn) &&
        drawn != 0)
        return drawn;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 16);
}

// ---- busy answers: a request past its sender's bound, in its own layout ----

void busy_read(const void *payload, unsigned len)
{
    kes_config_read_req_t req;
    int32_t type =
        kes_config_read_req_get(payload, len, &req) == 0 ? req.type : KES_CONFIG_TYPE_ANY;
    char reply[KES_CONFIG_READ_RSP_HDR_SIZE];
    kes_config_read_rsp_put(reply, KES_CONFIG_ERR_BUSY, type, 0);
    cbus_send_reply(conn, reply, sizeof reply);
}

int busy_readv_item_cb(void *ctx, unsigned type, const char *name, const void *, unsigned, int)
{
    auto *reply = static_cast<config_server_reply_buf *>(ctx);
    reply->count++;
    reply->len = kes_config_vbuf_add(&reply->buf, reply->len, nullptr, static_cast<int>(type), name,
                                     nullptr, 0, KES_CONFIG_ERR_BUSY);
    return 0;
}

void busy_readv(const void *payload, unsigned len)
{
    config_server_reply_buf reply = {0, 0, nullptr, 0};
    kes_config_vbuf_parse(payload, len, busy_readv_item_cb, &reply);
    cbus_send_reply(conn, reply.buf, reply.len);
    std::free(reply.buf);
}

void busy_readm(const void *, unsigned)
{
    const kes_config_readm_hdr_t hdr = {KES_CONFIG_ERR_BUSY, 0};
    cbus_send_reply(conn, &hdr, sizeof hdr);
}

void busy_stat(const void *, unsigned)
{
    char reply[KES_CONFIG_STAT_RSP_SIZE];
    kes_config_stat_rsp_put(reply, KES_CONFIG_ERR_BUSY, 0);
    cbus_send_reply(conn, reply, sizeof reply);
}

void busy_reset(const void *, unsigned)
{
    char reply[KES_CONFIG_RESET_RSP_SIZE];
    kes_config_reset_rsp_put(reply, KES_CONFIG_ERR_BUSY);
    cbus_send_reply(conn, reply, sizeof reply);
}

void busy_access(const void *, unsigned)
{
    char reply[KES_CONFIG_ACCESS_RSP_SIZE];
    kes_config_access_rsp_put(reply, KES_CONFIG_ERR_BUSY, KES_CONFIG_ACCESS_NONE,
                              KES_CONFIG_ACCESS_NONE);
    cbus_send_reply(conn, reply, sizeof reply);
}

// A confirm reply whose result is not 0: it confirms nothing.
void busy_confirm(const void *, unsigned)
{
    char reply[KES_CONFIG_CONFIRM_RSP_SIZE];
    kes_config_confirm_rsp_put(reply, KES_CONFIG_ERR_BUSY, run);
    cbus_send_reply(conn, reply, sizeof reply);
}

// ---- busy queue ----

int held_item_cb(void *ctx, unsigned, const char *name, const void *, unsigned, int)
{
    if (std::strncmp(name, kHeldItemPrefix, sizeof(kHeldItemPrefix) - 1) == 0)
        *static_cast<bool *>(ctx) = true;
    return 0;
}

// Holds the signal being handled when busy mode asks for it; true when the
// caller is to do nothing more with it (held, or discarded at the limit).
bool config_server_hold_if_busy(void *rxConn, const char *subject, const void *payload,
                                unsigned len, const char *name)
{
    if (!busy) return false;
    if (name) {
        if (std::strncmp(name, kHeldNamePrefix, sizeof(kHeldNamePrefix) - 1) != 0) return false;
    } else {
        bool anyHeld = false;
        kes_config_vbuf_parse(payload, len, held_item_cb, &anyHeld);
        if (!anyHeld) return false;
    }
    if (held_count >= CONFIG_SERVER_MAX_HELD) {
        vell_slog(LOG_ERR, "Config request queue full, discarding %s\n", subject);
        return true;
    }

    auto *msg =
        static_cast<config_server_held_msg *>(std::calloc(1, sizeof(config_server_held_msg)));
    check(msg != nullptr, KES_ASSERT_SERVER_CBUS_HELD_ALLOC);
    msg->conn = static_cast<cbus_conn_t *>(rxConn);
    msg->subject = strdup(subject);
    check(msg->subject != nullptr, KES_ASSERT_SERVER_CBUS_HELD_ALLOC);
    if (len > 0) {
        msg->payload = std::malloc(len);
        check(msg->payload != nullptr, KES_ASSERT_SERVER_CBUS_HELD_ALLOC);
        std::memcpy(msg->payload, payload, len);
    }
    msg->payload_len = len;
    // Replayed without a second access check: the one on arrival decided.
    msg->handler = config_server_signal_dispatch;
    msg->sender_ctx = cbus_store_sender_ctx(msg->conn);

    if (held_tail)
        held_tail->next = msg;
    else
        held_head = msg;
    held_tail = msg;
    held_count++;
    return true;
}

// ---- signals ----

void log_malformed_signal(const char *subject, unsigned len)
{
    if (foreign_may_log())
        vell_slog(LOG_ERR, "Malformed cbus signal %s, %u bytes dropped\n", subject, len);
}

void signal_writev(void *rxConn, const char *subject, const char *, const void *payload,
                   unsigned len)
{
    // A broken buffer is dropped whole: none of its writes is carried out.
    if (!vbuf_well_formed(payload, len)) {
        log_malformed_signal(subject, len);
        return;
    }
    if (config_server_hold_if_busy(rxConn, subject, payload, len, nullptr)) return;
    config_server_writev(payload, len);
    kes_config_send_changes();
}

void signal_write(void *rxConn, const char *subject, const char *name, const void *payload,
                  unsigned len)
{
    kes_config_write_hdr_t hdr;
    const void *value = nullptr;
    if (kes_config_write_get(payload, len, &hdr, &value) != 0) {
        log_malformed_signal(subject, len);
        return;
    }
    if (config_server_hold_if_busy(rxConn, subject, payload, len, name)) return;
    kes_config_write_typed(name, value, hdr.length, static_cast<unsigned>(hdr.type));
    kes_config_send_changes();
}

void signal_delm(void *rxConn, const char *subject, const char *name, const void *payload,
                 unsigned len)
{
    if (config_server_hold_if_busy(rxConn, subject, payload, len, name)) return;
    kes_config_deletem(name);
    kes_config_send_changes();
}

void signal_sync(void *rxConn, const char *subject, const char *name, const void *payload,
                 unsigned len)
{
    if (config_server_hold_if_busy(rxConn, subject, payload, len, name)) return;
    kes_config_sync(name);
}

// ---- the handlers of the operation table (config_proto.h) ----

using request_fn = void (*)(const AccessCaller &caller, const char *subject, const char *name,
                            const void *payload, unsigned len);
using busy_fn = void (*)(const void *payload, unsigned len);
using signal_fn = void (*)(void *rxConn, const char *subject, const char *name, const void *payload,
                           unsigned len);
// A request's handler and its busy answer, or a signal's handler; none for
// an operation kescfg does not serve.
struct op_handler {
    request_fn request;
    busy_fn busy;
    signal_fn signal;
};

// Every row of the table has a case here (the compiler names a missing
// one), so a new operation is its row and its handler.
constexpr op_handler handler_of(kes_config_op_id_t id)
{
    switch (id) {
    case KES_CONFIG_OPID_READ:
        return {request_read, busy_read, nullptr};
    case KES_CONFIG_OPID_READV:
        return {request_readv, busy_readv, nullptr};
    case KES_CONFIG_OPID_READM:
        return {request_readm, busy_readm, nullptr};
    case KES_CONFIG_OPID_STAT:
        return {request_stat, busy_stat, nullptr};
    case KES_CONFIG_OPID_FACTORY_RESET:
        return {request_factory_reset, busy_reset, nullptr};
    case KES_CONFIG_OPID_ACCESS:
        return {request_access, busy_access, nullptr};
    case KES_CONFIG_OPID_CONFIRM:
        return {request_confirm, busy_confirm, nullptr};
    case KES_CONFIG_OPID_WRITE:
        return {nullptr, nullptr, signal_write};
    case KES_CONFIG_OPID_WRITEV:
        return {nullptr, nullptr, signal_writev};
    case KES_CONFIG_OPID_DELM:
        return {nullptr, nullptr, signal_delm};
    case KES_CONFIG_OPID_SYNC:
        return {nullptr, nullptr, signal_sync};
    case KES_CONFIG_OPID_MODIFYV:
    case KES_CONFIG_OPID_VALIDATE:
    case KES_CONFIG_OPID_CHANGE:
    case KES_CONFIG_OPID_CLNT_VALIDATE:
    case KES_CONFIG_OPID_COUNT:
        break;
    }
    return {nullptr, nullptr, nullptr};
}

// Whether an operation's handlers are those its row asks for: a request
// served has its handler and busy answer, a signal served its handler, an
// operation not served none.
constexpr bool handled_as_row(kes_config_op_id_t id, kes_config_op_kind_t kind, bool served)
{
    op_handler h = handler_of(id);
    bool request = h.request != nullptr && h.busy != nullptr && h.signal == nullptr;
    bool signal = h.signal != nullptr && h.request == nullptr && h.busy == nullptr;
    bool none = h.request == nullptr && h.busy == nullptr && h.signal == nullptr;
    if (!served) return none;
    return kind == KES_CONFIG_KIND_REQUEST ? request : signal;
}
#define KES_SERVER_CHECK_ROW(id, kind, pf, ps, rf, rs, served)                                     \
    static_assert(handled_as_row(KES_CONFIG_OPID_##id, KES_CONFIG_KIND_##kind, served),            \
                  "the handlers of " #id " are not the ones its row asks for");
KES_CONFIG_OPERATIONS(KES_SERVER_CHECK_ROW)
#undef KES_SERVER_CHECK_ROW

// The handlers of a word kescfg serves as the kind given, or null: a word
// of no row, of the other kind or not served.
const op_handler *served_handler(const char *word, kes_config_op_kind_t kind, op_handler *out)
{
    const kes_config_op_t *op = kes_config_op_find(word);
    if (!op || !op->served || op->kind != kind) return nullptr;
    *out = handler_of(op->id);
    return out;
}

// Answers the request being handled as busy; an unknown word gets no
// answer (the platform answers it as not answered), as when served.
void answer_busy(const char *op, const void *payload, unsigned len)
{
    op_handler handler;
    if (served_handler(op, KES_CONFIG_KIND_REQUEST, &handler)) handler.busy(payload, len);
}

int config_server_writev_item_cb(void *, unsigned type, const char *name, const void *value,
                                 unsigned value_len, int)
{
    return kes_config_write_typed(name, value, value_len, type);
}

// ---- intake and service ----

// Carries out one queued message with its sender made current again, as if
// it had just arrived, judged on the credentials its queue learnt.
void carry_out(kescfg::QueuedMessage &msg, const kescfg::SenderId &id)
{
    cbus_copy_sender_ctx(conn, msg.ctx);
    const void *payload = msg.payload.empty() ? nullptr : msg.payload.data();
    auto len = static_cast<unsigned>(msg.payload.size());
    AccessCaller caller(id);
    if (msg.request) {
        config_server_request_dispatch(caller, msg.subject.c_str(), payload, len);
    } else {
        kes_config_subject_t decoded;
        check(kes_config_subject_decode(msg.subject.c_str(), &decoded) == KES_CONFIG_OK,
              KES_ASSERT_SERVER_CBUS_SIGNAL_PREFIX);
        if (config_access_admit_signal(caller, decoded.op, decoded.name, payload, len))
            config_server_signal_dispatch(conn, msg.subject.c_str(), payload, len);
    }
    cbus_free_sender_ctx(msg.ctx);
    msg.ctx = nullptr;
}

int serve_cb(void *);
int serve_cb_fwd(void *user)
{
    return serve_cb(user);
}

// Takes the next message in turn and carries it out; false when none may be.
bool serve_one()
{
    kescfg::QueuedMessage msg;
    std::string sender;
    uint64_t dropped = 0;
    kescfg::SenderId id;
    if (!queue.take(&msg, &sender, &dropped, &id)) return false;
    if (dropped)
        vell_slog(LOG_WARNING,
                  "Config queue of %s: %llu messages were dropped while it was full (requests "
                  "among them answered busy)\n",
                  sender.c_str(), static_cast<unsigned long long>(dropped));
    carry_out(msg, id);
    return true;
}

void arm_serve()
{
    // In the loop's next iteration, never after a clock tick.
    if (!serve_timer && queue.ready()) serve_timer = fdloop_defer_add(loop, serve_cb_fwd, nullptr);
}

// The id a sender's new queue begins with: without rules nobody is asked;
// with rules the credentials learnt for it, or pending while the daemon is
// asked (never waited for here).
kescfg::SenderId sender_id(const std::string &sender)
{
    kescfg::SenderId id;
    if (!config_access_ruled()) return id;
    int r = cbus_sender_lookup(conn, sender.c_str(), &id.who);
    if (r == 0)
        id.state = kescfg::SenderId::State::known;
    else if (r == CBUS_ERR_PENDING)
        id.state = kescfg::SenderId::State::pending;
    else {
        id.state = kescfg::SenderId::State::failed;
        id.error = r;
    }
    return id;
}

// The daemon's answer about a held sender: its messages take their turns,
// judged on what was learnt; a sender that left before it was known has
// them dropped and counted.
void on_sender_learnt(cbus_conn_t *, const char *unique, int result, void *)
{
    kescfg::SenderId id;
    id.state = result == 0 ? kescfg::SenderId::State::known : kescfg::SenderId::State::failed;
    id.error = result;
    if (result == 0) cbus_sender_lookup(conn, unique, &id.who);
    if (result == CBUS_ERR_SENDER_GONE) {
        size_t n = queue.drop(unique);
        gone_dropped += n;
        if (n)
            if (foreign_may_log())
                vell_slog(LOG_WARNING,
                          "Config queue of %s: its sender left the bus before it could be told who "
                          "it was; %zu messages dropped (%llu so far)\n",
                          unique, n, static_cast<unsigned long long>(gone_dropped));
        return;
    }
    if (queue.release(unique, id)) arm_serve();
}

// Everything that has arrived first, then one message carried out: a
// request waits behind at most one message of each other sender.
int serve_cb(void *)
{
    cbus_take_pending(conn, kTakeAtOnce);
    serve_one();
    if (queue.ready()) return 1;
    serve_timer = 0;
    return 0;
}

// Both receive handlers: the message goes into its sender's queue, to be
// carried out in turn; nothing here waits for the bus daemon. Its access
// check is made when its turn comes, on the credentials learnt for its
// sender: a sender not known yet is held, its messages waiting in its own
// bounded queue until the daemon has told who it is.
int receive(bool request, const char *subject, const void *payload, unsigned len)
{
    kes_config_subject_t decoded;
    check(kes_config_subject_decode(subject, &decoded) == KES_CONFIG_OK,
          request ? KES_ASSERT_SERVER_CBUS_REQUEST_PREFIX : KES_ASSERT_SERVER_CBUS_SIGNAL_PREFIX);
    // Names of another spelling are refused on arrival; the access check
    // comes with the message's turn.
    if (!request && !signal_names_single(decoded.op, decoded.name, payload, len)) return 0;
    const char *name = cbus_sender_name(conn);
    std::string sender = name ? name : "";
    kes_config_write_hdr_t hdr;
    const void *value = nullptr;
    // Only a write of a value replaces an earlier one: a delete or a type
    // the database refuses would leave the name without the value the
    // sender wrote before.
    bool replaces = !request && std::strcmp(decoded.op, KES_CONFIG_OP_WRITE) == 0 &&
                    kes_config_write_get(payload, len, &hdr, &value) == 0 &&
                    (hdr.type == KES_CONFIG_TYPE_STRING || hdr.type == KES_CONFIG_TYPE_INT);
    // A flood past the bound is dropped before anything is copied, so that
    // taking it off the bus stays cheap.
    kescfg::ServeQueue::Added added =
        queue.refuse_early(sender, std::strlen(subject) + len, replaces);
    if (added == kescfg::ServeQueue::Added::queued) {
        kescfg::QueuedMessage msg;
        msg.request = request;
        msg.subject = subject;
        if (len) msg.payload.assign(static_cast<const char *>(payload), len);
        if (replaces) msg.write_name = decoded.name;
        msg.ctx = cbus_store_sender_ctx(conn);
        kescfg::SenderId id;
        if (queue.waiting(sender) == 0) id = sender_id(sender);
        added = queue.add(sender, std::move(msg), id);
    }
    bool refused = added == kescfg::ServeQueue::Added::first_drop ||
                   added == kescfg::ServeQueue::Added::dropped;
    if (refused && request) answer_busy(decoded.op, payload, len);
    if (added == kescfg::ServeQueue::Added::first_drop)
        vell_slog(LOG_WARNING,
                  "Config queue of %s is full (%u messages or %u bytes): its further messages "
                  "are dropped until it has emptied, its requests answered busy\n",
                  name ? name : "(unknown sender)", CONFIG_SERVER_QUEUE_MSGS_MAX,
                  CONFIG_SERVER_QUEUE_BYTES_MAX);
    arm_serve();
    return 0;
}

int receive_signal(void *, const char *subject, const void *payload, unsigned len)
{
    return receive(false, subject, payload, len);
}

int receive_request(void *, const char *subject, const void *payload, unsigned len)
{
    return receive(true, subject, payload, len);
}

} // namespace

extern "C" void kes_config_server_init(_fdloop_t *eventLoop)
{
    loop = eventLoop;
    run = draw_run();
    held_head = held_tail = nullptr;
    held_count = 0;
    conn = cbus_conn_create(loop, kConnectionName);
    if (!conn) vell_panic("Could not connect to cbus server\n");
    cbus_conn_set_rx_cb(conn, receive_signal, receive_request, config_server_other_cbus_cb);
    // Who sent a message is learnt once per sender, without waiting.
    if (cbus_conn_set_sender_cb(conn, on_sender_learnt, nullptr) != 0)
        vell_panic("Could not watch the senders on cbus\n");
    // Another server owns the prefix (or the bus forbids it): this one would
    // serve no request but still carry out every write signal, so that one
    // write reached two settings services. cbus_provide has logged why.
    if (cbus_provide(conn, KES_CONFIG_PREFIX) != 0) std::exit(EXIT_FAILURE);
    cbus_filter(conn, KES_CONFIG_PREFIX);
}

extern "C" void kes_config_server_exit(void) {}

extern "C" unsigned config_server_stop(void)
{
    cbus_withdraw(conn);
    vell_slog(LOG_NOTICE,
              "Stopping: its names given up, carrying out what has arrived, for %u ms at most\n",
              CONFIG_SERVER_STOP_MS);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CONFIG_SERVER_STOP_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        int taken = cbus_take_pending(conn, kTakeAtOnce);
        if (!serve_one() && taken <= 0) break;
    }
    // Whatever is left, and what busy mode still holds, is given up. The
    // requests among them stay unanswered until the program ends: a confirm
    // among them must not be taken for carried out, nor for a request this
    // server does not know.
    unsigned left = static_cast<unsigned>(held_count);
    kescfg::QueuedMessage msg;
    std::string sender;
    uint64_t dropped = 0;
    while (queue.take(&msg, &sender, &dropped)) {
        left++;
        if (msg.request && msg.ctx) {
            given_up.push_back(msg.ctx);
            msg.ctx = nullptr;
        }
    }
    if (left)
        vell_slog(LOG_ERR, "Stopped: %u messages that had arrived were not carried out\n", left);
    else
        vell_slog(LOG_NOTICE, "Stopped: every message that had arrived was carried out\n");
    return left;
}

extern "C" int config_server_other_cbus_cb(void *, const char *, const void *, unsigned)
{
    return 0;
}

extern "C" int config_server_request_cbus_cb(void *rxConn, const char *subject, const void *payload,
                                             unsigned len)
{
    AccessCaller caller(static_cast<cbus_conn_t *>(rxConn));
    config_server_request_dispatch(caller, subject, payload, len);
    return 0;
}

extern "C" int config_server_signal_cbus_cb(void *rxConn, const char *subject, const void *payload,
                                            unsigned len)
{
    kes_config_subject_t decoded;
    check(kes_config_subject_decode(subject, &decoded) == KES_CONFIG_OK,
          KES_ASSERT_SERVER_CBUS_SIGNAL_PREFIX);
    // Before the signal can be held: a refused one is dropped.
    if (!signal_names_single(decoded.op, decoded.name, payload, len)) return 0;
    AccessCaller caller(static_cast<cbus_conn_t *>(rxConn));
    if (!config_access_admit_signal(caller, decoded.op, decoded.name, payload, len)) return 0;
    return config_server_signal_dispatch(rxConn, subject, payload, len);
}

namespace
{

void config_server_request_dispatch(const AccessCaller &caller, const char *subject,
                                    const void *payload, unsigned len)
{
    kes_config_subject_t decoded;
    check(kes_config_subject_decode(subject, &decoded) == KES_CONFIG_OK,
          KES_ASSERT_SERVER_CBUS_REQUEST_PREFIX);
    op_handler handler;
    if (served_handler(decoded.op, KES_CONFIG_KIND_REQUEST, &handler)) {
        handler.request(caller, subject, decoded.name, payload, len);
        return;
    }
    if (foreign_may_log()) vell_slog(LOG_ERR, "Unknown cbus request %s\n", decoded.op);
}

int config_server_signal_dispatch(void *rxConn, const char *subject, const void *payload,
                                  unsigned len)
{
    kes_config_subject_t decoded;
    check(kes_config_subject_decode(subject, &decoded) == KES_CONFIG_OK,
          KES_ASSERT_SERVER_CBUS_SIGNAL_PREFIX);
    op_handler handler;
    if (served_handler(decoded.op, KES_CONFIG_KIND_SIGNAL, &handler)) {
        handler.signal(rxConn, subject, decoded.name, payload, len);
        return 0;
    }
    if (foreign_may_log()) vell_slog(LOG_ERR, "Unknown cbus signal %s\n", decoded.op);
    return 0;
}

} // namespace

extern "C" int config_server_writev(const void *payload, uint32_t len)
{
    return kes_config_vbuf_parse(payload, len, config_server_writev_item_cb, nullptr);
}

extern "C" void config_server_set_busy(int newBusy)
{
    if ((newBusy != 0) == (busy != 0)) return;
    busy = newBusy;
    if (busy) return;

    // Oldest first. A replayed signal that enters busy mode again ends the
    // replay: what is left stays queued, in order, for the next time busy
    // mode is left, instead of being held anew and taken up without end.
    while (held_head && !busy) {
        config_server_held_msg *msg = held_head;
        held_head = msg->next;
        if (!held_head) held_tail = nullptr;
        held_count--;
        cbus_copy_sender_ctx(msg->conn, msg->sender_ctx);
        msg->handler(msg->conn, msg->subject, msg->payload, msg->payload_len);
        std::free(msg->subject);
        cbus_free_sender_ctx(msg->sender_ctx);
        std::free(msg->payload);
        std::free(msg);
    }
}

extern "C" void config_change_cbus_cb(const char *dbName, unsigned, unsigned type, const char *name,
                                      void *value, unsigned len)
{
    if (name) {
        // Every connection may listen to change signals: a value that not
        // every user may read stays out of it. The name and type still tell
        // the subscribers of the change, and one that may read it reads it.
        if (len > 0) {
            std::string full = std::string(dbName) + "." + name;
            if (config_access_everyone_level(full.c_str()) < AccessLevel::Read) {
                value = nullptr;
                len = 0;
            }
        }
        change_len = kes_config_vbuf_add(&change_buf, change_len, dbName, static_cast<int>(type),
                                         name, value, len, KES_CONFIG_OK);
        return;
    }
    char subject[KES_CONFIG_CHANGE_SUBJECT_SIZE];
    kes_config_subject_build(subject, sizeof subject, KES_CONFIG_OP_CHANGE, dbName);
    // Never waits for the daemon: one that stopped reading kescfg (a
    // subscriber that does not read holds kescfg's signals) must not stop
    // it serving the others. A signal the full queue refuses is logged.
    cbus_send_signal_nowait(conn, subject, change_buf, change_len);
    std::free(change_buf);
    change_buf = nullptr;
    change_len = 0;
}

extern "C" int config_server_send_validate_req(const char *subject, const void *payload,
                                               uint32_t len)
{
    return cbus_send_signal_nowait(conn, subject, payload, len);
}
