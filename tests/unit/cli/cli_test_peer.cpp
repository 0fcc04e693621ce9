// A scripted configuration server for the interpreter tests. It provides the
// "kes_config." prefix on the bus, prints one line per message it gets (so
// the test can compare the exact bytes the tool sent) and answers requests
// from a store of what was written to it:
//   read     the stored value (strings without their terminator), or -5
//   readm    every stored item whose name begins with the pattern's text
//   modifyv  stores the items; status -6 for names containing "bad"; no
//            answer at all when a name contains "noreply" (the platform then
//            answers "not answered" at once); the request held unanswered
//            for good when a name contains "hold", so the tool waits for its
//            bus time-out
//   factory_reset  result 0
// Names containing "wrongtype" are answered with an int of two bytes.
#include "cbus.h"
#include "config_proto.h"
#include "config_vbuf.h"
#include "fdloop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// Holds the bytes just as they arrived, so a string sent with its terminator keeps it here; only
// the answer to read takes it off.
struct Stored {
    int32_t type;
    std::vector<unsigned char> bytes;
};

// Being ordered by name, the map makes a listing come out in name order, whatever the order of the
// writes.
std::map<std::string, Stored> g_store;
// Set in main before the callbacks are installed, so the answer functions can use it without a
// check.
cbus_conn_t *g_conn = nullptr;
// Requests kept unanswered for the life of the process.
std::vector<cbus_sender_ctx_t *> g_held;

// Gives two lower-case digits per byte, high half first: 0x1f becomes "1f". With len 0 the data
// pointer is not read and the text is empty.
std::string hex(const void *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

void emit(const std::string &line)
{
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    // A piped stdout is buffered in blocks; without the flush a test waiting for this line would
    // not see it while the peer sits in its loop.
    fflush(stdout);
}

// Matches the pattern of the listing commands: "db..*" means every record of
// db, "db.path.*" every record below db.path.
bool pattern_matches(const std::string &pattern, const std::string &name)
{
    std::string text = pattern;
    if (!text.empty() && text.back() == '*') text.pop_back();
    size_t dot = text.find("..");
    // Drops one of the two dots: "cfg..*" becomes "cfg." and so covers cfg.a but not cfgx.a.
    if (dot != std::string::npos) text.erase(dot + 1, 1);
    // What is left is compared as a plain prefix. "*" leaves nothing and "..*" leaves a single
    // dot; both are refused here, so neither can list or delete the whole store.
    return !text.empty() && text != "." && name.compare(0, text.size(), text) == 0;
}

// Gathers a parsed buffer before anything is printed or stored, so that the caller can print its
// own heading line first and decide what to do with the items afterwards.
struct Items {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, Stored>> items;
};

// Called by the buffer parser for each record, with ctx pointing to the Items being filled. The
// value is copied, so the item does not depend on the message buffer.
int collect(void *ctx, unsigned type, const char *name, const void *value, unsigned len, int status)
{
    auto *items = static_cast<Items *>(ctx);
    items->lines.push_back("  item " + std::string(name) + " type=" + std::to_string(type) +
                           " status=" + std::to_string(status) + " value=" + hex(value, len));
    const auto *b = static_cast<const unsigned char *>(value);
    items->items.push_back({name, {static_cast<int32_t>(type), {b, b + len}}});
    return 0;
}

void store(const std::string &name, int32_t type, const unsigned char *value, size_t len)
{
    // Type zero without bytes is how a delete arrives, so it removes the name. An empty value of
    // another type is stored and later reads as present with length 0.
    if (type == KES_CONFIG_TYPE_ZERO && len == 0)
        g_store.erase(name);
    else
        g_store[name] = Stored{type, {value, value + len}};
}

int on_signal(void *, const char *subject, const void *payload, unsigned length)
{
    kes_config_subject_t s;
    if (kes_config_subject_decode(subject, &s) != 0) return 0;
    std::string name = s.name;
    if (strcmp(s.op, KES_CONFIG_OP_WRITE) == 0) {
        kes_config_write_hdr_t hdr;
        const void *value = nullptr;
        // A write that cannot be taken apart is printed whole, and the store stays as it was.
        if (kes_config_write_get(payload, length, &hdr, &value) != 0) {
            emit("SIG write " + name + " short " + hex(payload, length));
            return 0;
        }
        emit("SIG write " + name + " type=" + std::to_string(hdr.type) +
             " len=" + std::to_string(hdr.length) + " value=" + hex(value, hdr.length));
        store(name, hdr.type, static_cast<const unsigned char *>(value), hdr.length);
    } else if (strcmp(s.op, KES_CONFIG_OP_WRITEV) == 0) {
        Items items;
        kes_config_vbuf_parse(payload, length, collect, &items);
        emit("SIG writev " + name);
        for (const std::string &line : items.lines)
            emit(line);
        for (auto &item : items.items)
            store(item.first, item.second.type, item.second.bytes.data(), item.second.bytes.size());
    } else if (strcmp(s.op, KES_CONFIG_OP_DELM) == 0) {
        emit("SIG delm " + name);
        for (auto it = g_store.begin(); it != g_store.end();)
            it = pattern_matches(name, it->first) ? g_store.erase(it) : std::next(it);
    } else {
        emit("SIG " + std::string(s.op) + " " + name + " " + hex(payload, length));
    }
    return 0;
}

void answer_read(const std::string &name, const void *payload, unsigned length)
{
    kes_config_read_req_t req{};
    kes_config_read_req_get(payload, length, &req);
    emit("REQ read " + name + " max=" + std::to_string(req.max_len) +
         " type=" + std::to_string(req.type));
    // The header's room comes first; each branch fills it in, and value bytes are appended behind
    // it.
    std::vector<unsigned char> reply(KES_CONFIG_READ_RSP_HDR_SIZE);
    auto it = g_store.find(name);
    // Tested ahead of the missing case, so such a name needs no stored value to get its odd
    // answer.
    if (name.find("wrongtype") != std::string::npos) {
        kes_config_read_rsp_put(reply.data(), 0, KES_CONFIG_TYPE_INT, 2);
        reply.push_back(1);
        reply.push_back(2);
    } else if (it == g_store.end()) {
        kes_config_read_rsp_put(reply.data(), KES_CONFIG_ERR_NO_VALUE, req.type, 0);
    } else {
        std::vector<unsigned char> value = it->second.bytes;
        // Done before the size check: "hi" stored as three bytes counts as two and fits a request
        // with max 2.
        if (it->second.type == KES_CONFIG_TYPE_STRING && !value.empty() && value.back() == 0)
            value.pop_back();
        int32_t result = 0;
        // A value of 5 bytes asked for with max 4 goes out as its first 4 bytes with the too-small
        // result; the header then carries the cut length, 4.
        if (value.size() > req.max_len) {
            value.resize(req.max_len);
            result = KES_CONFIG_ERR_TOO_SMALL;
        }
        kes_config_read_rsp_put(reply.data(), result, it->second.type,
                                static_cast<uint32_t>(value.size()));
        reply.insert(reply.end(), value.begin(), value.end());
    }
    cbus_send_reply(g_conn, reply.data(), static_cast<unsigned>(reply.size()));
}

void answer_readm(const std::string &pattern)
{
    emit("REQ readm " + pattern);
    char *buf = nullptr;
    // Records start behind the space for the header, which can be filled in only after the loop,
    // when the count is known.
    unsigned used = KES_CONFIG_READM_HDR_SIZE;
    uint32_t count = 0;
    for (const auto &entry : g_store) {
        if (!pattern_matches(pattern, entry.first)) continue;
        used = kes_config_vbuf_add(&buf, used, nullptr, entry.second.type, entry.first.c_str(),
                                   entry.second.bytes.data(),
                                   static_cast<unsigned>(entry.second.bytes.size()), 0);
        count++;
    }
    // With no match buf is still null and has no room for a header, so the reply is empty.
    if (count == 0) {
        cbus_send_reply(g_conn, nullptr, 0);
    } else {
        kes_config_readm_hdr_put(buf, count);
        cbus_send_reply(g_conn, buf, used);
    }
    free(buf);
}

void answer_modifyv(const std::string &name, const void *payload, unsigned length)
{
    Items items;
    kes_config_vbuf_parse(payload, length, collect, &items);
    emit("REQ modifyv " + name);
    bool silent = false;
    bool hold = false;
    for (const std::string &line : items.lines) {
        emit(line);
        // The search runs over the whole printed line, but only the name can match: the fixed
        // words and the hex digits cannot spell either marker.
        if (line.find("noreply") != std::string::npos) silent = true;
        if (line.find("hold") != std::string::npos) hold = true;
    }
    // Hold wins over silence, and both return before the store is touched, so an unanswered
    // request changes nothing.
    if (hold) {
        g_held.push_back(cbus_store_sender_ctx(g_conn));
        return;
    }
    if (silent) return;
    char *buf = nullptr;
    unsigned used = 0;
    for (auto &item : items.items) {
        // Items are judged one by one: for a, bad, c the statuses are 0, -6, 0, and a and c are
        // stored all the same.
        int status = item.first.find("bad") != std::string::npos ? KES_CONFIG_ERR_TYPE : 0;
        if (status == 0)
            store(item.first, item.second.type, item.second.bytes.data(), item.second.bytes.size());
        // The reply repeats name and type in request order, with the status and no value.
        used = kes_config_vbuf_add(&buf, used, nullptr, item.second.type, item.first.c_str(),
                                   nullptr, 0, status);
    }
    cbus_send_reply(g_conn, buf, used);
    free(buf);
}

// The reply calls name only the connection, not a request, so they are made before this handler
// returns. An operation not listed here is printed and left unanswered.
int on_request(void *, const char *subject, const void *payload, unsigned length)
{
    kes_config_subject_t s;
    if (kes_config_subject_decode(subject, &s) != 0) return 0;
    std::string name = s.name;
    if (strcmp(s.op, KES_CONFIG_OP_READ) == 0) {
        answer_read(name, payload, length);
    } else if (strcmp(s.op, KES_CONFIG_OP_READM) == 0) {
        answer_readm(name);
    } else if (strcmp(s.op, KES_CONFIG_OP_MODIFYV) == 0) {
        answer_modifyv(name, payload, length);
    } else if (strcmp(s.op, KES_CONFIG_OP_FACTORY_RESET) == 0) {
        emit("REQ factory_reset " + hex(payload, length));
        unsigned char reply[KES_CONFIG_RESET_RSP_SIZE];
        kes_config_reset_rsp_put(reply, 0);
        cbus_send_reply(g_conn, reply, sizeof reply);
    } else {
        emit("REQ " + std::string(s.op) + " " + name + " " + hex(payload, length));
    }
    return 0;
}

int on_other(void *, const char *, const void *, unsigned)
{
    return 0;
}

} // namespace

int main()
{
    _fdloop_t *loop = fdloop_init();
    if (!loop) return 1;
    g_conn = cbus_conn_create(loop, "cli_test_peer");
    if (!g_conn) return 1;
    // The callbacks are in place before the prefix is provided, so a first message cannot arrive
    // without a handler.
    cbus_conn_set_rx_cb(g_conn, on_signal, on_request, on_other);
    if (cbus_provide(g_conn, KES_CONFIG_PREFIX) != 0) return 1;
    cbus_filter(g_conn, KES_CONFIG_PREFIX);
    // Printed after the prefix and the filter are set up, so a test that waits for it can start
    // sending.
    emit("READY");
    return fdloop_loop(loop);
}
