#include "kes_config_client.h"

#include "config_proto.h"
#include "config_vbuf.h"
#include "kes_assert.h"
#include "kes_owners.h"
#include "vell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <syslog.h>

namespace
{

void client_assert(bool ok, int site)
{
    kes::assert_that(ok, KES_ASSERT_SOURCE_CLIENT_API, site);
}

// Reply blocks from cbus_get_reply and value buffers from kes_config_vbuf_add.
using MallocPtr = kes::FreePtr<void>;
using CharPtr = kes::FreePtr<char>;

cbus_conn_t *request_conn;
cbus_conn_t *signal_conn;

// Change subscriptions, in registration order. The serial numbers grow with
// each registration, so they follow the table order too.
struct Subscription {
    char *pattern; // strdup copy, owned
    kes_config_change_cb callback;
    void *user;
    unsigned long long serial;
};
Subscription *subscriptions;
size_t subscription_count;
unsigned long long subscription_serial;

// Validators, in registration order; never removed.
struct Validator {
    char name[KES_CONFIG_VALIDATOR_NAME_MAX + 1];
    kes_config_validate_cb callback;
    void *user;
};
Validator *validators;
size_t validator_count;

// The change item array grows by this many items.
constexpr size_t kChangeItemsStep = 8;
// The first component of a subscription pattern goes into a buffer of this
// size; longer components are cut there, which only widens the filter.
constexpr size_t kComponentSize = 52;
constexpr size_t kFilterSubjectSize = 256;
constexpr size_t kValidateFilterSize = 100;
// Room for the validator's name read from a subject (99 characters).
constexpr size_t kValidateNameSize = 100;
// One proposal's items live in one block of this size; it holds
// KES_CONFIG_VALIDATE_MAX_ITEMS items on the device (24-byte items) and is
// widened where items are larger so that the item limit stays the same.
constexpr size_t kValidateArrayBytes =
    std::max<size_t>(65000, KES_CONFIG_VALIDATE_MAX_ITEMS * sizeof(kes_config_item_t));
static_assert(65000 / 24 == KES_CONFIG_VALIDATE_MAX_ITEMS, "item limit of the 65000-byte array");
static_assert(sizeof(void *) != 4 || sizeof(kes_config_item_t) == 24, "item layout on the device");

// The write window. Every signal sent since the server last confirmed is
// kept, in sending order, until a confirmation covers it: a confirmation
// from the run of the server that confirmed before (the same run saw every
// signal between the two) covers them all; one from another run (the server
// was stopped or killed and started again, and the bus daemon dropped what
// was sent while nobody provided "kes_config.") covers none, and they are
// sent again to the new run first. Writes are idempotent per name and the
// sending order is kept, so a signal that the old run did carry out changes
// nothing when the new one carries it out again.
struct KeptSignal {
    std::string subject;
    std::string payload;
    bool to_provider; // a write or writev: sent to the server alone
};
std::vector<KeptSignal> kept;
// Their bytes as the server counts them in its queue: subject and payload.
size_t kept_bytes;
// The run of the server that confirmed last; valid while run_known.
uint64_t confirmed_run;
bool run_known;
// The server left a confirm unanswered, as a server that does not know the
// request does: no window on this connection (signals are sent and
// forgotten, as without one).
bool window_off;

static_assert(KES_CONFIG_WRITE_WINDOW < KES_CONFIG_SENDER_MSGS_MAX,
              "the window and its confirming request fit the server's bound");

// Senders whose forged signals were logged; later ones of the same sender
// are dropped silently, and past this many senders none is logged.
constexpr size_t kForgedSendersLogged = 16;

// True when the signal being handled comes from the connection that
// provides "kes_config.", as the bus tells it. Change and validation
// signals of anyone else are dropped: a forged change would reach every
// subscriber, a forged proposal every validator. Each foreign sender is
// logged once.
bool from_server(const char *subject)
{
    static std::vector<std::string> logged;
    int r = cbus_sender_is_provider(signal_conn, KES_CONFIG_PREFIX);
    if (r == 1) return true;
    const char *sender = cbus_sender_name(signal_conn);
    std::string who = sender ? sender : "(unknown)";
    if (logged.size() < kForgedSendersLogged &&
        std::find(logged.begin(), logged.end(), who) == logged.end()) {
        logged.push_back(who);
        vell_slog(LOG_WARNING,
                  "kes_config: dropped the signal %s from %s: not the configuration server "
                  "(logged once per sender)\n",
                  subject ? subject : "", who.c_str());
    }
    return false;
}

// Bytes of a message in the server's queue of its sender.
size_t queued_bytes(const char *subject, unsigned length)
{
    return std::strlen(subject) + length;
}

// Bytes of the request that confirms the write window.
size_t confirm_bytes()
{
    char subject[KES_CONFIG_SUBJECT_SIZE];
    kes_config_subject_build(subject, sizeof subject, KES_CONFIG_OP_CONFIRM, nullptr);
    return queued_bytes(subject, 0);
}

// One request on the bus: the reply length (negative when it failed), the
// reply block, which the caller owns, in reply.
int request_on_bus(const char *subject, const void *payload, unsigned length, MallocPtr &reply)
{
    reply.reset();
    cbus_request_t *handle = cbus_send_request(request_conn, subject, payload, length);
    if (!handle) return KES_CONFIG_ERR_BUS;
    void *block = nullptr;
    int n = cbus_get_reply(request_conn, handle, &block);
    reply.reset(block);
    return n;
}

int send_on_bus(const KeptSignal &signal)
{
    const void *payload = signal.payload.empty() ? nullptr : signal.payload.data();
    auto length = unsigned(signal.payload.size());
    return signal.to_provider
               ? cbus_send_signal_to_provider(request_conn, signal.subject.c_str(), payload, length)
               : cbus_send_signal(request_conn, signal.subject.c_str(), payload, length);
}

// Rounds of asking and sending again before a confirmation gives up: each
// round past the first follows a new run of the server.
constexpr int kConfirmRounds = 4;

// Asks for a confirmation: 0 with the run that gave it in *run, or the
// failure (CBUS_ERR_NOT_ANSWERED included), KES_CONFIG_PROTO_SHORT for a
// reply of another length, or the reply's result.
int ask_confirm(uint64_t *run)
{
    char subject[KES_CONFIG_SUBJECT_SIZE];
    kes_config_subject_build(subject, sizeof subject, KES_CONFIG_OP_CONFIRM, nullptr);
    MallocPtr reply;
    int n = request_on_bus(subject, nullptr, 0, reply);
    if (n < 0) return n;
    kes_config_confirm_rsp_t rsp;
    if (unsigned(n) != KES_CONFIG_CONFIRM_RSP_SIZE ||
        kes_config_confirm_rsp_get(reply.get(), unsigned(n), &rsp) != 0)
        return KES_CONFIG_PROTO_SHORT;
    if (rsp.result != KES_CONFIG_OK) return rsp.result;
    *run = rsp.run;
    return KES_CONFIG_OK;
}

// A write of one name, once sent again, is followed by a confirmation
// before a later kept write of the same name goes: the server replaces a
// write still waiting in its queue by a later one of the same name from the
// same sender, and the earlier would then never be carried out.
bool is_write(const KeptSignal &signal)
{
    static const std::string prefix = std::string(KES_CONFIG_PREFIX) + KES_CONFIG_OP_WRITE + ".";
    return signal.subject.compare(0, prefix.size(), prefix) == 0;
}

// Sends every kept signal again to the run that confirmed last. 0 once
// sent; the failure of a send or of a confirmation between them (then all
// of them go again next time), or 1 when another run answered meanwhile.
int send_kept_again()
{
    std::vector<const std::string *> names; // writes sent since the last confirmation
    for (const KeptSignal &signal : kept) {
        if (is_write(signal)) {
            bool again = false;
            for (const std::string *name : names)
                again = again || *name == signal.subject;
            if (again) {
                uint64_t run = 0;
                int r = ask_confirm(&run);
                if (r < 0) return r;
                if (run != confirmed_run) return 1;
                names.clear();
            }
            names.push_back(&signal.subject);
        }
        int r = send_on_bus(signal);
        if (r < 0) return r;
    }
    return 0;
}

// Asks the server to confirm every kept signal, sending them again to a run
// that has not seen them, until one confirms them all. 0 once confirmed (or
// once the server has shown that it does not know the request: the window
// is then off); otherwise the failure, and the signals stay kept.
int confirm_kept()
{
    for (int round = 0; round < kConfirmRounds; round++) {
        uint64_t run = 0;
        int r = ask_confirm(&run);
        if (r == CBUS_ERR_NOT_ANSWERED) {
            // Left unanswered at once by a live server: it does not know
            // "confirm". The signals were sent; nothing more can be known.
            window_off = true;
            kept.clear();
            kept_bytes = 0;
            return KES_CONFIG_OK;
        }
        if (r < 0) return r;
        if (run_known && run == confirmed_run) {
            kept.clear();
            kept_bytes = 0;
            return KES_CONFIG_OK;
        }
        // Another run: it has seen none of the kept signals for sure.
        confirmed_run = run;
        run_known = true;
        if (kept.empty()) return KES_CONFIG_OK;
        r = send_kept_again();
        if (r != 0) run_known = false; // all of them again next time
        if (r < 0) return r;
    }
    return CBUS_ERR_PROVIDER_GONE;
}

// Returns the reply length (negative when the request failed) and leaves the
// reply block, which the caller owns, in reply. Kept signals are confirmed
// first, so that what the request reads or does follows them, also when
// the server has started again since they were sent; a request is not sent
// when they cannot be.
int kes_config_send_request(const char *op, const char *name, const void *payload, unsigned length,
                            MallocPtr &reply)
{
    char subject[KES_CONFIG_SUBJECT_SIZE];
    kes_config_subject_build(subject, sizeof subject, op, name);
    reply.reset();
    if (!kept.empty()) {
        int r = confirm_kept();
        if (r < 0) return r;
    }
    return request_on_bus(subject, payload, length, reply);
}

// The write window: once KES_CONFIG_WRITE_WINDOW signals are kept, the one
// just sent waits for their confirmation, so that no more than that can
// wait at the server or the bus daemon, however fast a program writes. In
// bytes, the window is the server's bound for one sender less the
// confirming request: a signal that would pass it waits for the kept ones
// to be confirmed before it is sent; one larger than the window is then
// sent alone, and one larger than KES_CONFIG_MESSAGE_MAX is refused.
// A signal is sent only while the window has room (after a confirmation
// where needed), and once sent it is kept until confirmed: 0 then, also
// when the confirmation it closes fails (the next signal, request or
// kes_config_confirm asks again). Before its first signal the library
// learns which run of the server it talks to, so that its first signals
// are not sent twice.
int kes_config_send_signal(const char *op, const char *name, const void *payload, unsigned length)
{
    char subject[KES_CONFIG_SUBJECT_SIZE];
    kes_config_subject_build(subject, sizeof subject, op, name);
    const size_t bytes = queued_bytes(subject, length);
    const size_t room = KES_CONFIG_SENDER_BYTES_MAX - confirm_bytes();
    if (bytes > KES_CONFIG_MESSAGE_MAX) return KES_CONFIG_ERR_VALUE_TOO_LONG;
    // One larger than the window goes alone, behind confirmed messages.
    if (!window_off && !kept.empty() &&
        (kept.size() >= KES_CONFIG_WRITE_WINDOW || kept_bytes + bytes > room)) {
        int r = confirm_kept();
        if (r < 0) return r;
    }
    // Nothing kept and no run known: ask which run serves (a failure here
    // only means that the signal is kept without that knowledge).
    if (!window_off && !run_known && kept.empty()) confirm_kept();
    // Written values go to the server alone: a broadcast would hand them to
    // every connection whose filter takes "kes_config.".
    KeptSignal signal{
        subject, payload ? std::string(static_cast<const char *>(payload), length) : std::string(),
        std::strcmp(op, KES_CONFIG_OP_WRITE) == 0 || std::strcmp(op, KES_CONFIG_OP_WRITEV) == 0};
    int r = send_on_bus(signal);
    if (r < 0) return r;
    if (window_off) return KES_CONFIG_OK;
    kept.push_back(std::move(signal));
    kept_bytes += bytes;
    if (kept.size() >= KES_CONFIG_WRITE_WINDOW) confirm_kept();
    return KES_CONFIG_OK;
}

int kes_config_read_common(const char *name, int32_t expected_type, void *buf, uint32_t size,
                           uint32_t *len, int32_t *type)
{
    unsigned char req[KES_CONFIG_READ_REQ_SIZE];
    kes_config_read_req_put(req, size, expected_type);
    MallocPtr reply;
    int n = kes_config_send_request(KES_CONFIG_OP_READ, name, req, sizeof req, reply);
    if (n < 0) return n;
    // A reply of another length than its header and value is refused whole:
    // nothing of it is believed, the caller's buffer and *len and *type stay
    // as they were.
    kes_config_read_rsp_t rsp;
    const void *value = nullptr;
    if (unsigned(n) < KES_CONFIG_READ_RSP_HDR_SIZE ||
        kes_config_read_rsp_get(reply.get(), unsigned(n), &rsp, &value) != 0 ||
        unsigned(n) - KES_CONFIG_READ_RSP_HDR_SIZE != rsp.length)
        return KES_CONFIG_PROTO_SHORT;

    *type = rsp.type;
    *len = std::min(size, rsp.length);
    int result = rsp.result;
    if (result == KES_CONFIG_OK || result == KES_CONFIG_ERR_TOO_SMALL) {
        if (expected_type != KES_CONFIG_TYPE_ANY && rsp.type != expected_type)
            result = KES_CONFIG_ERR_TYPE;
        else if (*len)
            std::memcpy(buf, value, *len);
    }
    return result;
}

// Value length of a vector item as it goes on the wire (kes_config_writev).
unsigned item_value_len(const kes_config_item_t &item)
{
    switch (item.type) {
    case KES_CONFIG_TYPE_STRING:
        if (!item.value) return 0;
        if (item.length) return item.length;
        return unsigned(std::strlen(static_cast<const char *>(item.value)) + 1);
    case KES_CONFIG_TYPE_INT:
        return item.value ? unsigned(sizeof(int32_t)) : 0;
    default:
        return item.size;
    }
}

// Payload of writev and modifyv; null with length 0 for no items.
unsigned build_write_payload(uint32_t count, const kes_config_item_t *items, CharPtr &payload)
{
    char *buf = nullptr;
    unsigned used = 0;
    for (uint32_t i = 0; i < count; i++)
        used = kes_config_vbuf_add(&buf, used, nullptr, items[i].type, items[i].name,
                                   items[i].value, item_value_len(items[i]), 0);
    payload.reset(buf);
    return used;
}

// Walk state of a reply whose k-th record belongs to item k.
struct VectorWalk {
    kes_config_item_t *items;
    uint32_t count;
    uint32_t next;
};

int readv_record_cb(void *ctx, unsigned type, const char *, const void *value, unsigned value_len,
                    int status)
{
    auto *w = static_cast<VectorWalk *>(ctx);
    if (w->next >= w->count) return 0; // more records than items: nothing to store them in
    kes_config_item_t &item = w->items[w->next++];
    item.result = status;
    if (status == KES_CONFIG_ERR_NO_VALUE) {
        item.length = 0;
    } else if (item.type != KES_CONFIG_TYPE_ANY && int32_t(type) != item.type) {
        item.result = KES_CONFIG_ERR_TYPE;
        item.length = 0;
    } else {
        // An item of any type takes the type delivered, as a read of any
        // type does.
        item.type = int32_t(type);
        if (item.value) {
            item.length = std::min(value_len, item.size);
            if (item.length) std::memcpy(item.value, value, item.length);
        }
    }
    return 0;
}

int modifyv_record_cb(void *ctx, unsigned, const char *, const void *, unsigned, int status)
{
    auto *w = static_cast<VectorWalk *>(ctx);
    if (w->next < w->count) w->items[w->next++].result = status;
    return 0;
}

struct ReadmWalk {
    kes_config_item_t *items;
    uint32_t capacity;
    uint32_t filled;
};

int readm_record_cb(void *ctx, unsigned type, const char *name, const void *value,
                    unsigned value_len, int status)
{
    auto *w = static_cast<ReadmWalk *>(ctx);
    if (w->filled >= w->capacity) return KES_CONFIG_ERR_NOT_SUPPORTED;
    kes_config_item_t &item = w->items[w->filled++];
    item.type = int32_t(type);
    item.name = name;
    item.value = const_cast<void *>(value);
    item.size = value_len;
    item.length = value_len;
    item.result = status;
    return 0;
}

// Change delivery: the records of one signal matching one subscription.
struct ChangeWalk {
    const char *pattern;
    size_t pattern_len;
    kes_config_item_t *items; // shared by all subscriptions of the signal
    size_t capacity;
    uint32_t matched;
};

int change_record_cb(void *ctx, unsigned, const char *name, const void *value, unsigned value_len,
                     int)
{
    auto *w = static_cast<ChangeWalk *>(ctx);
    if (std::strncmp(name, w->pattern, w->pattern_len) != 0) return 0;
    if (w->matched == w->capacity) {
        size_t grown = w->capacity + kChangeItemsStep;
        void *p = std::realloc(w->items, grown * sizeof(kes_config_item_t));
        client_assert(p != nullptr, KES_ASSERT_CLIENT_CHANGE_ITEMS_GROW);
        w->items = static_cast<kes_config_item_t *>(p);
        w->capacity = grown;
    }
    kes_config_item_t &item = w->items[w->matched++];
    // The record's whole first word: type byte, status byte and the
    // reserved half-word, as a writer that fills it sent it.
    item.type = int32_t(kes_config_vbuf_record_word(name));
    item.name = name;
    item.value = value_len ? const_cast<void *>(value) : nullptr;
    item.size = value_len;
    item.length = value_len;
    item.result = 0;
    return 0;
}

struct ValidateWalk {
    kes_config_item_t *items;
    uint32_t filled;
};

int validate_record_cb(void *ctx, unsigned type, const char *name, const void *value,
                       unsigned value_len, int)
{
    auto *w = static_cast<ValidateWalk *>(ctx);
    if (w->filled >= KES_CONFIG_VALIDATE_MAX_ITEMS)
        return 0; // beyond the array: judged and answered on the first ones only
    kes_config_item_t &item = w->items[w->filled++];
    item.type = int32_t(type);
    item.name = name;
    item.value = const_cast<void *>(value);
    item.size = value_len;
    item.length = 0;
    item.result = KES_CONFIG_VERDICT_NONE;
    return 0;
}

} // namespace

extern "C" {

int kes_config_init_cbus(cbus_conn_t *conn, cbus_conn_t *sig_conn)
{
    if (!conn) vell_panic("Could not connect to cbus server\n");
    request_conn = conn;
    signal_conn = sig_conn ? sig_conn : conn;
    // A new connection: nothing kept, no run known, the window on again.
    kept.clear();
    kept_bytes = 0;
    run_known = false;
    window_off = false;
    cbus_client_init_cb(signal_conn);
    cbus_client_signal_cb_add(signal_conn, KES_CONFIG_CHANGE_PREFIX, kes_config_on_change, nullptr);
    cbus_client_signal_cb_add(signal_conn, KES_CONFIG_CLNT_VALIDATE_PREFIX, kes_config_on_validate,
                              nullptr);
    return 0;
}

int kes_config_confirm(void)
{
    if (window_off || kept.empty()) return KES_CONFIG_OK;
    return confirm_kept();
}

int kes_config_sync(const char *name)
{
    return kes_config_send_signal(KES_CONFIG_OP_SYNC, name, nullptr, 0);
}

int kes_config_deletem(const char *pattern)
{
    return kes_config_send_signal(KES_CONFIG_OP_DELM, pattern, nullptr, 0);
}

int kes_config_factory_reset(void)
{
    unsigned char req[KES_CONFIG_SIMPLE_REQ_SIZE];
    kes_config_simple_req_put(req);
    MallocPtr reply;
    int n = kes_config_send_request(KES_CONFIG_OP_FACTORY_RESET, nullptr, req, sizeof req, reply);
    if (n < 0) return n;
    kes_config_reset_rsp_t rsp;
    if (unsigned(n) != KES_CONFIG_RESET_RSP_SIZE ||
        kes_config_reset_rsp_get(reply.get(), unsigned(n), &rsp) != 0)
        return KES_CONFIG_PROTO_SHORT;
    return rsp.result;
}

int kes_config_access(const char *name, int32_t *level, int32_t *lowest)
{
    unsigned char req[KES_CONFIG_SIMPLE_REQ_SIZE];
    kes_config_simple_req_put(req);
    MallocPtr reply;
    int n = kes_config_send_request(KES_CONFIG_OP_ACCESS, name, req, sizeof req, reply);
    if (n < 0) return n;
    kes_config_access_rsp_t rsp;
    if (unsigned(n) != KES_CONFIG_ACCESS_RSP_SIZE ||
        kes_config_access_rsp_get(reply.get(), unsigned(n), &rsp) != 0)
        return KES_CONFIG_PROTO_SHORT;
    if (rsp.result != KES_CONFIG_OK) return rsp.result;
    if (level) *level = rsp.level;
    if (lowest) *lowest = rsp.lowest;
    return KES_CONFIG_OK;
}

int kes_config_status(const char *name, int32_t *status)
{
    unsigned char req[KES_CONFIG_SIMPLE_REQ_SIZE];
    kes_config_simple_req_put(req);
    MallocPtr reply;
    int n = kes_config_send_request(KES_CONFIG_OP_STAT, name, req, sizeof req, reply);
    if (n < 0) return n;
    kes_config_stat_rsp_t rsp;
    if (unsigned(n) != KES_CONFIG_STAT_RSP_SIZE ||
        kes_config_stat_rsp_get(reply.get(), unsigned(n), &rsp) != 0)
        return KES_CONFIG_PROTO_SHORT;
    if (status) *status = int32_t(rsp.status);
    return rsp.result;
}

int kes_config_read_typed(const char *name, void *buf, uint32_t size, uint32_t *len, int32_t *type)
{
    return kes_config_read_common(name, KES_CONFIG_TYPE_ANY, buf, size, len, type);
}

int kes_config_read_int(const char *name, int32_t *value)
{
    unsigned char local[sizeof(int32_t)];
    uint32_t len = 0;
    int32_t type = 0;
    int rc = kes_config_read_common(name, KES_CONFIG_TYPE_INT, local, sizeof local, &len, &type);
    if (rc != KES_CONFIG_OK) return rc;
    if (len != sizeof local) return KES_CONFIG_ERR_TYPE;
    std::memcpy(value, local, sizeof local);
    return KES_CONFIG_OK;
}

int kes_config_read_string(const char *name, char *buf, uint32_t size)
{
    if (!buf || size == 0) return KES_CONFIG_ERR_TOO_SMALL;
    uint32_t len = 0;
    int32_t type = 0;
    int rc = kes_config_read_common(name, KES_CONFIG_TYPE_STRING, buf, size, &len, &type);
    if (rc != KES_CONFIG_OK && rc != KES_CONFIG_ERR_TOO_SMALL) return rc;
    buf[len < size ? len : size - 1] = '\0';
    return KES_CONFIG_OK;
}

int kes_config_write_typed(const char *name, const void *data, uint32_t len, int32_t type)
{
    if (len > KES_CONFIG_WRITE_MAX_VALUE) return KES_CONFIG_ERR_VALUE_TOO_LONG;
    unsigned char payload[KES_CONFIG_WRITE_MAX_PAYLOAD];
    size_t n = kes_config_write_put(payload, type, len);
    if (data)
        std::memcpy(payload + n, data, len);
    else
        std::memset(payload + n, 0, len);
    return kes_config_send_signal(KES_CONFIG_OP_WRITE, name, payload, unsigned(n + len));
}

int kes_config_write_int(const char *name, int32_t value)
{
    return kes_config_write_typed(name, &value, sizeof value, KES_CONFIG_TYPE_INT);
}

int kes_config_write_string(const char *name, const char *text)
{
    if (!text) return kes_config_write_typed(name, nullptr, 0, KES_CONFIG_TYPE_STRING);
    size_t len = std::strlen(text) + 1;
    if (len > KES_CONFIG_WRITE_MAX_VALUE) return KES_CONFIG_ERR_VALUE_TOO_LONG;
    return kes_config_write_typed(name, text, uint32_t(len), KES_CONFIG_TYPE_STRING);
}

int kes_config_delete(const char *name)
{
    return kes_config_write_typed(name, nullptr, 0, KES_CONFIG_TYPE_ZERO);
}

int kes_config_readv(const char *prefix, uint32_t count, kes_config_item_t *items)
{
    char *buf = nullptr;
    unsigned used = 0;
    for (uint32_t i = 0; i < count; i++)
        used =
            kes_config_vbuf_add(&buf, used, nullptr, items[i].type, items[i].name, nullptr, 0, 0);
    CharPtr payload(buf);
    MallocPtr reply;
    int n = kes_config_send_request(KES_CONFIG_OP_READV, prefix, payload.get(), used, reply);
    if (n < 0) return n;
    VectorWalk walk{items, count, 0};
    int rc = kes_config_vbuf_parse(reply.get(), unsigned(n), readv_record_cb, &walk);
    return rc == KES_CONFIG_VBUF_MALFORMED ? rc : KES_CONFIG_OK;
}

int kes_config_writev(const char *prefix, uint32_t count, kes_config_item_t *items)
{
    CharPtr payload;
    unsigned used = build_write_payload(count, items, payload);
    return kes_config_send_signal(KES_CONFIG_OP_WRITEV, prefix, payload.get(), used);
}

int kes_config_modifyv(const char *prefix, uint32_t count, kes_config_item_t *items)
{
    CharPtr payload;
    unsigned used = build_write_payload(count, items, payload);
    MallocPtr reply;
    int n = kes_config_send_request(KES_CONFIG_OP_MODIFYV, prefix, payload.get(), used, reply);
    if (n < 0) return n;
    VectorWalk walk{items, count, 0};
    if (kes_config_vbuf_parse(reply.get(), unsigned(n), modifyv_record_cb, &walk) ==
        KES_CONFIG_VBUF_MALFORMED)
        return KES_CONFIG_VBUF_MALFORMED;
    for (uint32_t i = 0; i < count; i++)
        if (items[i].result != KES_CONFIG_OK) return items[i].result;
    return KES_CONFIG_OK;
}

int kes_config_readm(const char *pattern, uint32_t *count, kes_config_item_t **items)
{
    *count = 0;
    *items = nullptr;
    MallocPtr reply;
    int n = kes_config_send_request(KES_CONFIG_OP_READM, pattern, nullptr, 0, reply);
    if (n <= 0) return n;
    // A non-empty listing holds its header and at least one record; a
    // header alone carries a failure in its first word.
    kes_config_readm_hdr_t hdr;
    if (kes_config_readm_hdr_get(reply.get(), unsigned(n), &hdr) != 0)
        return KES_CONFIG_PROTO_SHORT;
    if (unsigned(n) == KES_CONFIG_READM_HDR_SIZE)
        return hdr.zero < 0 ? hdr.zero : KES_CONFIG_PROTO_SHORT;

    // The announced count comes from another process: no more items are
    // allocated than the records could fill (each record takes at least a
    // header and a 4-byte name field), so the array size can neither
    // overflow nor grow beyond the reply.
    const size_t records_len = size_t(n) - KES_CONFIG_READM_HDR_SIZE;
    const size_t most = records_len / KES_CONFIG_VBUF_MIN_RECORD;
    const uint32_t capacity = uint32_t(std::min<size_t>(hdr.count, most));
    const size_t array_bytes = size_t(capacity) * sizeof(kes_config_item_t);
    auto *block = static_cast<unsigned char *>(std::malloc(array_bytes + records_len));
    if (!block) return n;
    unsigned char *records = block + array_bytes;
    std::memcpy(records,
                static_cast<const unsigned char *>(reply.get()) + KES_CONFIG_READM_HDR_SIZE,
                records_len);

    ReadmWalk walk{reinterpret_cast<kes_config_item_t *>(block), capacity, 0};
    int rc = kes_config_vbuf_parse(records, unsigned(records_len), readm_record_cb, &walk);
    *count = walk.filled;
    *items = walk.items;
    // What was listed is delivered; a listing cut at its bound or failed
    // part way says so.
    if (rc == KES_CONFIG_OK && hdr.zero < 0) return hdr.zero;
    return rc;
}

int kes_config_change_register(const char *pattern, kes_config_change_cb callback, void *user)
{
    client_assert(callback != nullptr, KES_ASSERT_CLIENT_CHANGE_REGISTER_CALLBACK);
    char component[kComponentSize] = "";
    std::sscanf(pattern, "%51[^.]", component);
    char filter[kFilterSubjectSize];
    std::snprintf(filter, sizeof filter, "%s%s.%s", KES_CONFIG_PREFIX, KES_CONFIG_OP_CHANGE,
                  component);
    cbus_filter(signal_conn, filter);

    void *grown = std::realloc(subscriptions, (subscription_count + 1) * sizeof(Subscription));
    client_assert(grown != nullptr, KES_ASSERT_CLIENT_SUBSCRIPTIONS_GROW);
    subscriptions = static_cast<Subscription *>(grown);
    char *copy = strdup(pattern);
    client_assert(copy != nullptr, KES_ASSERT_CLIENT_SUBSCRIPTIONS_GROW);
    subscriptions[subscription_count++] = Subscription{copy, callback, user, ++subscription_serial};
    return 0;
}

int kes_config_change_deregister(const char *pattern, kes_config_change_cb callback, void *user)
{
    client_assert(callback != nullptr, KES_ASSERT_CLIENT_CHANGE_DEREGISTER_CALLBACK);
    for (size_t i = 0; i < subscription_count; i++) {
        if (subscriptions[i].user != user || std::strcmp(subscriptions[i].pattern, pattern) != 0)
            continue;
        std::free(subscriptions[i].pattern);
        std::memmove(&subscriptions[i], &subscriptions[i + 1],
                     (subscription_count - i - 1) * sizeof(Subscription));
        subscription_count--;
        break;
    }
    return 0;
}

void kes_config_on_change(void *, void *, const char *subject, const void *payload, unsigned length)
{
    if (!from_server(subject)) return;
    ChangeWalk walk{nullptr, 0, nullptr, 0, 0};
    // A callback may register or deregister subscriptions, which moves the
    // table: each round takes the first entry registered after the one
    // served last, so no entry is skipped or served twice, a removed one is
    // not called, and one added meanwhile is served too. Each entry is
    // copied before its call.
    unsigned long long served = 0;
    for (;;) {
        size_t i = 0;
        while (i < subscription_count && subscriptions[i].serial <= served)
            i++;
        if (i == subscription_count) break;
        const Subscription sub = subscriptions[i];
        served = sub.serial;
        walk.pattern = sub.pattern;
        walk.pattern_len = std::strlen(sub.pattern);
        walk.matched = 0;
        // A malformed record ends the walk; the records before it count.
        kes_config_vbuf_parse(payload, length, change_record_cb, &walk);
        if (walk.matched) sub.callback(walk.matched, walk.items, sub.user);
    }
    std::free(walk.items);
}

int kes_config_validator_register(kes_config_validate_cb callback, const char *name, void *user)
{
    client_assert(callback != nullptr && name != nullptr, KES_ASSERT_CLIENT_VALIDATOR_ARGS);
    client_assert(std::strlen(name) <= KES_CONFIG_VALIDATOR_NAME_MAX,
                  KES_ASSERT_CLIENT_VALIDATOR_NAME_LENGTH);
    char filter[kValidateFilterSize];
    std::snprintf(filter, sizeof filter, "%s%s%s", KES_CONFIG_PREFIX,
                  KES_CONFIG_OP_CLNT_VALIDATE ".", name);
    cbus_filter(signal_conn, filter);

    if (kes_config_send_signal(KES_CONFIG_OP_VALIDATE, KES_CONFIG_VALIDATE_REGISTER, name,
                               unsigned(std::strlen(name) + 1)) != 0)
        return KES_CONFIG_ERR_NOT_SUPPORTED;
    void *grown = std::realloc(validators, (validator_count + 1) * sizeof(Validator));
    client_assert(grown != nullptr, KES_ASSERT_CLIENT_VALIDATORS_GROW);
    validators = static_cast<Validator *>(grown);
    Validator &v = validators[validator_count++];
    vell_strlcpy(v.name, name, sizeof v.name);
    v.callback = callback;
    v.user = user;
    return 0;
}

void kes_config_on_validate(void *, void *, const char *subject, const void *payload,
                            unsigned length)
{
    // A subject without a name, or a name no validator of this process has
    // (filters pass every subject that begins with a filter, so proposals
    // for longer names of other programs arrive too), is not for us: it is
    // dropped without an answer.
    if (!from_server(subject)) return;
    char name[kValidateNameSize];
    if (std::sscanf(subject, KES_CONFIG_CLNT_VALIDATE_PREFIX "%99s", name) != 1) return;
    const Validator *found = nullptr;
    for (size_t i = 0; i < validator_count && !found; i++)
        if (std::strcmp(validators[i].name, name) == 0) found = &validators[i];
    if (!found) return;
    const kes_config_validate_cb callback = found->callback;
    void *const user = found->user;

    MallocPtr array(std::malloc(kValidateArrayBytes));
    client_assert(array != nullptr, KES_ASSERT_CLIENT_VALIDATE_ARRAY);
    ValidateWalk walk{static_cast<kes_config_item_t *>(array.get()), 0};
    // A proposal that cannot be read to its end is not judged.
    if (kes_config_vbuf_parse(payload, length, validate_record_cb, &walk) ==
        KES_CONFIG_VBUF_MALFORMED)
        return;
    callback(walk.filled, walk.items, user);

    char *buf = nullptr;
    unsigned used = 0;
    for (uint32_t i = 0; i < walk.filled; i++) {
        const kes_config_item_t &item = walk.items[i];
        used = kes_config_vbuf_add(&buf, used, nullptr, item.type, item.name, item.value, item.size,
                                   item.result);
    }
    CharPtr answer(buf);
    kes_config_send_signal(KES_CONFIG_OP_VALIDATE, KES_CONFIG_VALIDATE_RSP, answer.get(), used);
}

} // extern "C"
