// scripted_peer: the far end of the bus tests. One program that joins the
// bus under a name and does what its script says; every behaviour is named
// by the script, never guessed from a subject or an item name.
//
//   scripted_peer NAME [LINE]...
//
// Each LINE given on the command line is run before the peer prints
// "READY"; lines read from standard input are run afterwards, each
// acknowledged with "ack <n>" once done (or "bad command: <line>"). The end
// of standard input ends the peer, unless standard input was never a pipe.
//
// Script lines:
//   provide PREFIX          serve requests below PREFIX; prints
//                           "PROVIDE <prefix> <result>" (a refused prefix
//                           ends the peer with status 1 before READY)
//   filter PREFIX           receive the signals below PREFIX
//   later-ms N              delay of the "later" action (default 50)
//   on GLOB ACTION [ARG]    requests whose subject matches GLOB (fnmatch;
//                           the first rule that matches wins) get ACTION
//   next ACTION [ARG]       the next request, whatever its subject, gets
//                           ACTION (queued; used before any rule)
//   signal SUBJECT [HEX]    sends a signal
//   ask SUBJECT             sends a request once ready and prints
//                           "ANSWER <result> <reply text>"
//   count                   counts the signals instead of printing them:
//                           each payload a 4-byte number (host order) that
//                           should be the count so far; a signal whose
//                           subject ends in ".end" prints "SIGNALS <count>
//                           GAPS <signals whose number was not the count>"
//   store                   serves the configuration protocol from a store
//                           of its own: requests no rule or queued action
//                           takes, and every configuration signal; the
//                           messages are then printed decoded (below).
//                           "confirm" requests are answered at once, as
//                           kescfg does (one run number), before any rule
//                           or queued action, and not printed
//   item GLOB ITEM-ACTION   in the store: how items whose name matches GLOB
//                           are treated (first match wins)
//
// Actions of a request:
//   echo         replies with the payload unchanged
//   reply [HEX]  replies with these bytes (none: an empty reply)
//   name         replies "<NAME>:<subject>"
//   later        sends the signal "notice.<subject>", saves the sender and
//                replies "later:<subject>" from a timer; prints
//                "LATER-REPLY <result>"
//   hold         saves the sender and never replies (the caller runs into
//                its time-out)
//   silent       neither replies nor saves the sender (the bus fails the
//                request at once)
//   exit         ends the process without a reply
//   twice        replies "one", then tries a second reply (refused); prints
//                "SECOND-REPLY <result>"
//   store        answered from the store
// A request nothing takes is left silent.
//
// Item actions in the store:
//   refuse STATUS   a modifyv item gets this status and is not stored
//   silent / hold   a modifyv holding such an item is left unanswered /
//                   held, as the request actions
//   wrong-size      a read is answered as an int of two bytes
//   keep            deletes (a write of type 0 without value, delm) leave
//                   the item, as a server that cannot delete it
//   stat RESULT     a status request is answered with RESULT (otherwise 0
//                   and the status word 0x2a)
//
// Output: every request is printed "REQ <subject> [<hex payload>]", every
// signal "SIG <subject> [<hex payload>]"; a payload longer than 256 KiB
// as "(<length> bytes)" instead of the brackets. In the store, messages of
// the configuration protocol are printed decoded instead:
//   REQ read <name> max=<n> type=<t>      REQ readm <pattern>
//   REQ modifyv <name>, then "  item <name> type=<t> status=<s> value=<hex>"
//   REQ factory_reset <hex>               REQ <op> <name> <hex> (stat too)
//   SIG write <name> type=<t> len=<n> value=<hex>
//   SIG writev <name>, then its item lines   SIG delm <pattern>
//   SIG <op> <name> <hex>
#include "cbus.h"
#include "config_proto.h"
#include "config_vbuf.h"
#include "fdloop.h"
#include "vell.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace
{

const unsigned kPrintLimit = 256 * 1024;

struct Action {
    std::string verb;
    std::string arg;
};

struct Rule {
    std::string glob;
    Action action;
};

struct Later {
    cbus_sender_ctx_t *ctx;
    std::string text;
};

struct Stored {
    int32_t type;
    std::vector<unsigned char> bytes;
};

std::string g_name;
_fdloop_t *g_loop;
cbus_conn_t *g_conn;
int g_later_ms = 50;
std::vector<Rule> g_rules;
std::deque<Action> g_next;
std::vector<Rule> g_item_rules;
bool g_store_on = false;
bool g_count = false;
uint32_t g_counted = 0;
uint32_t g_gaps = 0;
std::map<std::string, Stored> g_store;
std::vector<std::string> g_asks;
std::vector<Later> g_later;
std::vector<cbus_sender_ctx_t *> g_held; // kept until the peer ends
std::string g_input;
unsigned g_acks;

void emit(const std::string &line)
{
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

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

bool unhex(const std::string &text, std::vector<unsigned char> &out)
{
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        out.push_back(static_cast<unsigned char>(std::strtoul(pair, &end, 16)));
        if (*end) return false;
    }
    return true;
}

std::string payload_text(const void *payload, unsigned length)
{
    if (length > kPrintLimit) return "(" + std::to_string(length) + " bytes)";
    return "[" + hex(payload, length) + "]";
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        if (end > pos) words.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

const Action *item_rule(const std::string &name)
{
    for (const Rule &r : g_item_rules)
        if (fnmatch(r.glob.c_str(), name.c_str(), 0) == 0) return &r.action;
    return nullptr;
}

// ---- The configuration store -------------------------------------------

// Matches the pattern of the listing commands: "db..*" means every record of
// db, "db.path.*" every record below db.path.
bool pattern_matches(const std::string &pattern, const std::string &name)
{
    std::string text = pattern;
    if (!text.empty() && text.back() == '*') text.pop_back();
    size_t dot = text.find("..");
    if (dot != std::string::npos) text.erase(dot + 1, 1);
    return !text.empty() && text != "." && name.compare(0, text.size(), text) == 0;
}

struct Items {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, Stored>> items;
};

int collect(void *ctx, unsigned type, const char *name, const void *value, unsigned len, int status)
{
    auto *items = static_cast<Items *>(ctx);
    items->lines.push_back("  item " + std::string(name) + " type=" + std::to_string(type) +
                           " status=" + std::to_string(status) + " value=" + hex(value, len));
    const auto *b = static_cast<const unsigned char *>(value);
    items->items.push_back({name, {static_cast<int32_t>(type), {b, b + len}}});
    return 0;
}

bool store_keeps(const std::string &name)
{
    const Action *rule = item_rule(name);
    return rule && rule->verb == "keep";
}

void store_item(const std::string &name, int32_t type, const unsigned char *value, size_t len)
{
    if (type != KES_CONFIG_TYPE_ZERO || len != 0)
        g_store[name] = Stored{type, {value, value + len}};
    else if (!store_keeps(name))
        g_store.erase(name);
}

void store_signal(const kes_config_subject_t &s, const void *payload, unsigned length)
{
    std::string name = s.name;
    const kes_config_op_t *op = kes_config_op_find(s.op);
    kes_config_op_id_t id = op ? op->id : KES_CONFIG_OPID_COUNT;
    if (id == KES_CONFIG_OPID_WRITE) {
        kes_config_write_hdr_t hdr;
        const void *value = nullptr;
        if (kes_config_write_get(payload, length, &hdr, &value) != 0) {
            emit("SIG write " + name + " short " + hex(payload, length));
            return;
        }
        emit("SIG write " + name + " type=" + std::to_string(hdr.type) +
             " len=" + std::to_string(hdr.length) + " value=" + hex(value, hdr.length));
        store_item(name, hdr.type, static_cast<const unsigned char *>(value), hdr.length);
    } else if (id == KES_CONFIG_OPID_WRITEV) {
        Items items;
        kes_config_vbuf_parse(payload, length, collect, &items);
        emit("SIG writev " + name);
        for (const std::string &line : items.lines)
            emit(line);
        for (auto &item : items.items)
            store_item(item.first, item.second.type, item.second.bytes.data(),
                       item.second.bytes.size());
    } else if (id == KES_CONFIG_OPID_DELM) {
        emit("SIG delm " + name);
        for (auto it = g_store.begin(); it != g_store.end();)
            it = pattern_matches(name, it->first) && !store_keeps(it->first) ? g_store.erase(it)
                                                                             : std::next(it);
    } else {
        emit("SIG " + std::string(s.op) + " " + name + " " + hex(payload, length));
    }
}

void store_read(const std::string &name, const void *payload, unsigned length)
{
    kes_config_read_req_t req{};
    kes_config_read_req_get(payload, length, &req);
    emit("REQ read " + name + " max=" + std::to_string(req.max_len) +
         " type=" + std::to_string(req.type));
    std::vector<unsigned char> reply(KES_CONFIG_READ_RSP_HDR_SIZE);
    const Action *rule = item_rule(name);
    auto it = g_store.find(name);
    if (rule && rule->verb == "wrong-size") {
        kes_config_read_rsp_put(reply.data(), 0, KES_CONFIG_TYPE_INT, 2);
        reply.push_back(1);
        reply.push_back(2);
    } else if (it == g_store.end()) {
        kes_config_read_rsp_put(reply.data(), KES_CONFIG_ERR_NO_VALUE, req.type, 0);
    } else {
        std::vector<unsigned char> value = it->second.bytes;
        if (it->second.type == KES_CONFIG_TYPE_STRING && !value.empty() && value.back() == 0)
            value.pop_back();
        int32_t result = 0;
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

void store_readm(const std::string &pattern)
{
    emit("REQ readm " + pattern);
    char *buf = nullptr;
    unsigned used = KES_CONFIG_READM_HDR_SIZE;
    uint32_t count = 0;
    for (const auto &entry : g_store) {
        if (!pattern_matches(pattern, entry.first)) continue;
        used = kes_config_vbuf_add(&buf, used, nullptr, entry.second.type, entry.first.c_str(),
                                   entry.second.bytes.data(),
                                   static_cast<unsigned>(entry.second.bytes.size()), 0);
        count++;
    }
    if (count == 0) {
        cbus_send_reply(g_conn, nullptr, 0);
    } else {
        kes_config_readm_hdr_put(buf, count);
        cbus_send_reply(g_conn, buf, used);
    }
    free(buf);
}

void store_modifyv(const std::string &name, const void *payload, unsigned length)
{
    Items items;
    kes_config_vbuf_parse(payload, length, collect, &items);
    emit("REQ modifyv " + name);
    for (const std::string &line : items.lines)
        emit(line);
    bool silent = false;
    bool hold = false;
    for (auto &item : items.items) {
        const Action *rule = item_rule(item.first);
        if (rule && rule->verb == "silent") silent = true;
        if (rule && rule->verb == "hold") hold = true;
    }
    if (hold) {
        g_held.push_back(cbus_store_sender_ctx(g_conn));
        return;
    }
    if (silent) return;
    char *buf = nullptr;
    unsigned used = 0;
    for (auto &item : items.items) {
        const Action *rule = item_rule(item.first);
        int status = rule && rule->verb == "refuse" ? atoi(rule->arg.c_str()) : 0;
        if (status == 0)
            store_item(item.first, item.second.type, item.second.bytes.data(),
                       item.second.bytes.size());
        used = kes_config_vbuf_add(&buf, used, nullptr, item.second.type, item.first.c_str(),
                                   nullptr, 0, status);
    }
    cbus_send_reply(g_conn, buf, used);
    free(buf);
}

void store_request(const kes_config_subject_t &s, const void *payload, unsigned length)
{
    std::string name = s.name;
    const kes_config_op_t *op = kes_config_op_find(s.op);
    kes_config_op_id_t id = op ? op->id : KES_CONFIG_OPID_COUNT;
    if (id == KES_CONFIG_OPID_READ) {
        store_read(name, payload, length);
    } else if (id == KES_CONFIG_OPID_READM) {
        store_readm(name);
    } else if (id == KES_CONFIG_OPID_MODIFYV) {
        store_modifyv(name, payload, length);
    } else if (id == KES_CONFIG_OPID_FACTORY_RESET) {
        emit("REQ factory_reset " + hex(payload, length));
        unsigned char reply[KES_CONFIG_RESET_RSP_SIZE];
        kes_config_reset_rsp_put(reply, 0);
        cbus_send_reply(g_conn, reply, sizeof reply);
    } else if (id == KES_CONFIG_OPID_STAT) {
        emit("REQ stat " + name + " " + hex(payload, length));
        const Action *rule = item_rule(name);
        bool set = rule && rule->verb == "stat";
        unsigned char reply[KES_CONFIG_STAT_RSP_SIZE];
        kes_config_stat_rsp_put(reply, set ? atoi(rule->arg.c_str()) : 0, set ? 0 : 0x2a);
        cbus_send_reply(g_conn, reply, sizeof reply);
    } else {
        emit("REQ " + std::string(s.op) + " " + name + " " + hex(payload, length));
    }
}

// ---- Requests and signals ----------------------------------------------

int later_timer(void *)
{
    for (auto &l : g_later) {
        cbus_copy_sender_ctx(g_conn, l.ctx);
        int r = cbus_send_reply(g_conn, l.text.data(), (unsigned)l.text.size());
        emit("LATER-REPLY " + std::to_string(r));
        cbus_free_sender_ctx(l.ctx);
    }
    g_later.clear();
    return 0;
}

const Action *request_action(const char *subject, Action &queued)
{
    if (!g_next.empty()) {
        queued = g_next.front();
        g_next.pop_front();
        return &queued;
    }
    for (const Rule &r : g_rules)
        if (fnmatch(r.glob.c_str(), subject, 0) == 0) return &r.action;
    return nullptr;
}

// The store's run number in its confirm replies.
const uint64_t kStoreRun = 0x73746f7265000001ull;

int on_request(void *, const char *subject, const void *payload, unsigned length)
{
    kes_config_subject_t s;
    bool config = g_store_on && kes_config_subject_decode(subject, &s) == 0;
    const kes_config_op_t *op = config ? kes_config_op_find(s.op) : nullptr;
    if (op && op->id == KES_CONFIG_OPID_CONFIRM) {
        // Confirmed at once (the store carries out each signal on arrival),
        // without a line and without taking a queued action.
        unsigned char reply[KES_CONFIG_CONFIRM_RSP_SIZE];
        kes_config_confirm_rsp_put(reply, 0, kStoreRun);
        cbus_send_reply(g_conn, reply, sizeof reply);
        return 0;
    }
    Action queued;
    const Action *a = request_action(subject, queued);
    if (config && (!a || a->verb == "store")) {
        store_request(s, payload, length);
        return 0;
    }
    emit("REQ " + std::string(subject) + " " + payload_text(payload, length));
    if (!a) return 0;
    const std::string &w = a->verb;
    if (w == "echo") {
        cbus_send_reply(g_conn, payload, length);
    } else if (w == "reply") {
        std::vector<unsigned char> bytes;
        unhex(a->arg, bytes);
        cbus_send_reply(g_conn, bytes.empty() ? nullptr : bytes.data(), unsigned(bytes.size()));
    } else if (w == "name") {
        std::string text = g_name + ":" + subject;
        cbus_send_reply(g_conn, text.data(), (unsigned)text.size());
    } else if (w == "later") {
        std::string notice = std::string("notice.") + subject;
        cbus_send_signal(g_conn, notice.c_str(), nullptr, 0);
        g_later.push_back(Later{cbus_store_sender_ctx(g_conn), std::string("later:") + subject});
        fdloop_timer_add(g_loop, g_later_ms, later_timer, nullptr);
    } else if (w == "hold") {
        g_held.push_back(cbus_store_sender_ctx(g_conn));
    } else if (w == "exit") {
        _exit(0);
    } else if (w == "twice") {
        cbus_send_reply(g_conn, "one", 3);
        emit("SECOND-REPLY " + std::to_string(cbus_send_reply(g_conn, "two", 3)));
    }
    return 0;
}

// The count mode's share of on_signal.
void count_signal(const char *subject, const void *payload, unsigned length)
{
    size_t len = strlen(subject);
    if (len >= 4 && strcmp(subject + len - 4, ".end") == 0) {
        emit("SIGNALS " + std::to_string(g_counted) + " GAPS " + std::to_string(g_gaps));
        return;
    }
    uint32_t seq = 0;
    if (length == sizeof seq) memcpy(&seq, payload, sizeof seq);
    if (length != sizeof seq || seq != g_counted) g_gaps++;
    g_counted++;
}

int on_signal(void *, const char *subject, const void *payload, unsigned length)
{
    if (g_count) {
        count_signal(subject, payload, length);
        return 0;
    }
    kes_config_subject_t s;
    if (g_store_on && kes_config_subject_decode(subject, &s) == 0)
        store_signal(s, payload, length);
    else
        emit("SIG " + std::string(subject) + " " + payload_text(payload, length));
    return 0;
}

int on_other(void *, const char *, const void *, unsigned)
{
    return 0;
}

// ---- The script --------------------------------------------------------

bool known_action(const std::string &verb)
{
    static const char *const verbs[] = {"echo",   "reply", "name",  "later", "hold",
                                        "silent", "exit",  "twice", "store"};
    for (const char *v : verbs)
        if (verb == v) return true;
    return false;
}

bool known_item_action(const std::string &verb)
{
    return verb == "refuse" || verb == "silent" || verb == "hold" || verb == "wrong-size" ||
           verb == "keep" || verb == "stat";
}

// Runs one script line; false for a line it does not understand or that
// failed.
bool run_line(const std::string &line)
{
    std::vector<std::string> w = split(line);
    if (w.empty()) return true;
    const std::string &cmd = w[0];
    if (cmd == "provide" && w.size() == 2) {
        int r = cbus_provide(g_conn, w[1].c_str());
        emit("PROVIDE " + w[1] + " " + std::to_string(r));
        return r == 0;
    }
    if (cmd == "filter" && w.size() == 2) return cbus_filter(g_conn, w[1].c_str()) == 0;
    if (cmd == "later-ms" && w.size() == 2) {
        g_later_ms = atoi(w[1].c_str());
        return true;
    }
    if (cmd == "on" && (w.size() == 3 || w.size() == 4) && known_action(w[2])) {
        g_rules.push_back(Rule{w[1], Action{w[2], w.size() == 4 ? w[3] : ""}});
        return true;
    }
    if (cmd == "next" && (w.size() == 2 || w.size() == 3) && known_action(w[1])) {
        g_next.push_back(Action{w[1], w.size() == 3 ? w[2] : ""});
        return true;
    }
    if (cmd == "item" && (w.size() == 3 || w.size() == 4) && known_item_action(w[2])) {
        g_item_rules.push_back(Rule{w[1], Action{w[2], w.size() == 4 ? w[3] : ""}});
        return true;
    }
    if (cmd == "count" && w.size() == 1) {
        g_count = true;
        return true;
    }
    if (cmd == "store" && w.size() == 1) {
        g_store_on = true;
        return true;
    }
    if (cmd == "signal" && (w.size() == 2 || w.size() == 3)) {
        std::vector<unsigned char> bytes;
        if (w.size() == 3 && !unhex(w[2], bytes)) return false;
        return cbus_send_signal(g_conn, w[1].c_str(), bytes.empty() ? nullptr : bytes.data(),
                                unsigned(bytes.size())) == 0;
    }
    if (cmd == "ask" && w.size() == 2) {
        g_asks.push_back(w[1]);
        return true;
    }
    return false;
}

void run_asks()
{
    for (const std::string &subject : g_asks) {
        void *reply = nullptr;
        int n =
            cbus_get_reply(g_conn, cbus_send_request(g_conn, subject.c_str(), nullptr, 0), &reply);
        emit("ANSWER " + std::to_string(n) + " " +
             (n > 0 ? std::string(static_cast<const char *>(reply), size_t(n)) : ""));
        free(reply);
    }
    g_asks.clear();
}

int on_stdin(int fd, void *)
{
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) exit(0); // the test is done with us
    g_input.append(chunk, size_t(n));
    size_t nl;
    while ((nl = g_input.find('\n')) != std::string::npos) {
        std::string line = g_input.substr(0, nl);
        g_input.erase(0, nl + 1);
        if (run_line(line))
            emit("ack " + std::to_string(++g_acks));
        else
            emit("bad command: " + line);
        run_asks();
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: scripted_peer NAME [SCRIPT-LINE]...\n");
        return 2;
    }
    vell_set_default_sig_handlers();
    g_name = argv[1];
    g_loop = fdloop_init();
    g_conn = g_loop ? cbus_conn_create(g_loop, argv[1]) : nullptr;
    if (!g_conn) vell_panic("Could not connect to cbus server\n");
    cbus_conn_set_rx_cb(g_conn, on_signal, on_request, on_other);
    for (int i = 2; i < argc; i++) {
        if (!run_line(argv[i])) {
            fprintf(stderr, "scripted_peer: cannot run '%s'\n", argv[i]);
            return 1;
        }
    }
    // Standard input steers the peer only when the test holds its other end.
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        fdloop_fd_register(g_loop, STDIN_FILENO, on_stdin, nullptr);
    emit("READY");
    run_asks();
    return fdloop_loop(g_loop) < 0 ? 1 : 0;
}
