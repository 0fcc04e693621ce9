// The platform message bus (cbus) on a real D-Bus daemon through sd-bus.
//
// Mapping onto D-Bus (docs/architecture.md has the full description):
//
//   object path   /org/vorn/Cbus
//   interface     org.vorn.Cbus
//   request       method call  Request(s subject, ay payload) -> (ay reply),
//                 sent to the well-known name of the provider of the longest
//                 provided prefix the subject begins with
//   signal        broadcast    Signal(s subject, ay payload)
//   provider      owns "org.vorn.Cbus.Prefix" + one element per '.'-separated
//                 part of the prefix, each "_" + the part with every byte
//                 outside [A-Za-z0-9_] written "-xx" (lower-case hex):
//                 "kes_config." -> org.vorn.Cbus.Prefix._kes_config._
//                 (RequestName without queueing: a second provider is refused)
//   connection    also owns org.vorn.Cbus.Conn._<name> (queued, cosmetic: it
//                 makes the connection name visible in busctl list)
//   not answered  a request whose handler neither replied nor saved the
//                 sender is answered at once with the D-Bus error
//                 org.vorn.Cbus.Error.NotAnswered (frees the daemon's
//                 pending-reply record; the requester sees a negative result)
//
// A requester keeps a cache prefix -> provider name, filled once with
// ListNames and kept current from NameOwnerChanged signals received on a
// second, private connection ("watch"), which is drained (non-blocking)
// before each request; only a request that finds no provider in the cache
// refreshes it with one ListNames before it fails.
//
// Signal filters: each cbus_filter() installs at most one daemon match rule,
// narrowed with arg0namespace to the part of the prefix before its last '.'
// when that part is a valid namespace (else all cbus signals), and the exact
// byte-wise prefix test is made here. A connection does not receive the
// signals it sent itself.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cbus.h"
#include "fdloop_internal.h"
#include "vell.h"

namespace
{

const char kPath[] = "/org/vorn/Cbus";
const char kIface[] = "org.vorn.Cbus";
const char kPrefixNs[] = "org.vorn.Cbus.Prefix";
const char kConnNs[] = "org.vorn.Cbus.Conn";
const char kErrNotAnswered[] = "org.vorn.Cbus.Error.NotAnswered";
const char kErrNotProvided[] = "org.vorn.Cbus.Error.NotProvided";
const int kDefaultTimeoutMs = 25000;

const char kIntrospection[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.vorn.Cbus\">\n"
    "  <method name=\"Request\">\n"
    "   <arg name=\"subject\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"payload\" type=\"ay\" direction=\"in\"/>\n"
    "   <arg name=\"reply\" type=\"ay\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <signal name=\"Signal\">\n"
    "   <arg name=\"subject\" type=\"s\"/>\n"
    "   <arg name=\"payload\" type=\"ay\"/>\n"
    "  </signal>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"xml\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\">\n"
    "   <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    "</node>\n";

// One incoming message while it can still be answered: the message being
// handled, or one saved with cbus_store_sender_ctx. When the last reference
// to an unanswered request goes, the request is answered with the error
// NotAnswered, so that neither this program nor the daemon keeps it.
struct Pending {
    sd_bus_message *msg = nullptr;
    bool request = false;
    bool answered = false;
    // Points into msg's body, which lives as long as the reference held here.
    const char *subject;

    Pending(sd_bus_message *m, bool req, const char *subj)
        : msg(sd_bus_message_ref(m)), request(req), subject(subj)
    {
    }
    ~Pending()
    {
        if (request && !answered) {
            sd_bus *bus = sd_bus_message_get_bus(msg);
            if (bus && sd_bus_is_open(bus) > 0)
                sd_bus_reply_method_errorf(msg, kErrNotAnswered,
                                           "The provider did not answer the request %s", subject);
        }
        sd_bus_message_unref(msg);
    }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
};
using PendingPtr = std::shared_ptr<Pending>;

struct ClientCb {
    std::string prefix;
    cbus_client_signal_cb fn;
    void *user;
};

bool starts_with(const char *text, const std::string &prefix)
{
    return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

} // namespace

struct cbus_conn {
    std::string name;
    std::string address; // empty: the system bus
    _fdloop_t *loop = nullptr;
    sd_bus *bus = nullptr;
    sd_bus *watch = nullptr; // NameOwnerChanged of provider names only
    std::string unique;
    cbus_rx_cb on_signal = nullptr, on_request = nullptr, on_other = nullptr;
    std::vector<std::string> provided; // prefixes this connection serves
    std::vector<std::string> filters;  // signal prefixes
    std::set<std::string> match_rules; // installed daemon match rules
    std::vector<sd_bus_slot *> slots;  // match and filter slots
    std::vector<ClientCb> client_cbs;
    bool client_init = false;
    std::map<std::string, std::string> providers; // prefix -> bus name
    PendingPtr current;                           // the sender being handled
    bool current_from_copy = false;
    std::vector<PendingPtr> dispatching; // messages whose handlers run
    int depth = 0;
    bool destroy_pending = false;
    bool lost_logged = false;
    // Rate limit of log lines about foreign messages.
    time_t bad_window = 0;
    int bad_count = 0;
};

// The subject is not kept here: the log lines of a failed request read it
// back from the sent message.
struct cbus_request {
    sd_bus_message *call = nullptr;
    int err = 0;
};

struct cbus_sender_ctx {
    PendingPtr p;
    cbus_conn *conn = nullptr;
};

namespace
{

std::set<cbus_conn *> g_conns;         // live connections of this process
std::set<std::string> g_process_names; // provider names owned in this process

// ---- names ---------------------------------------------------------------

bool name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "org.vorn.Cbus.Prefix" + "._part" per '.'-separated part; empty when the
// name would exceed the 255 characters of a D-Bus name.
std::string prefix_to_name(const std::string &prefix)
{
    static const char hex[] = "0123456789abcdef";
    std::string name = kPrefixNs;
    name += "._";
    for (unsigned char c : prefix) {
        if (c == '.')
            name += "._";
        else if (name_char(c))
            name += (char)c;
        else {
            name += '-';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    if (name.size() > 255) return std::string();
    return name;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool name_to_prefix(const char *name, std::string *prefix)
{
    size_t ns = strlen(kPrefixNs);
    if (strncmp(name, kPrefixNs, ns) != 0 || name[ns] != '.') return false;
    std::string out;
    const char *p = name + ns;
    bool first = true;
    while (*p == '.') {
        p++;
        if (*p != '_') return false;
        p++;
        if (!first) out += '.';
        first = false;
        while (*p && *p != '.') {
            if (*p == '-') {
                int h = hexval(p[1]), l = h >= 0 ? hexval(p[2]) : -1;
                if (h < 0 || l < 0) return false;
                out += (char)(h * 16 + l);
                p += 3;
            } else {
                out += *p++;
            }
        }
    }
    if (*p || first) return false;
    // Only the one spelling that a provider of this prefix would own counts:
    // the bus policy names those spellings, and any other one (an escape of a
    // plain character, say) would let a program it does not allow receive
    // the requests of a protected prefix.
    if (prefix_to_name(out) != name) return false;
    *prefix = out;
    return true;
}

// Cosmetic name of a connection: invalid characters become '_'.
std::string conn_to_name(const std::string &conn)
{
    std::string name = kConnNs;
    name += "._";
    for (unsigned char c : conn)
        name += c == '.' ? std::string("._")
                         : std::string(1, (name_char(c) || c == '-') ? (char)c : '_');
    if (name.size() > 255) name.resize(255);
    if (name.back() == '.') name.pop_back();
    return name;
}

// A namespace dbus-daemon accepts for arg0namespace: elements of
// [A-Za-z0-9_-], none empty, none beginning with a digit.
bool valid_namespace(const std::string &ns)
{
    if (ns.empty() || ns.size() > 255) return false;
    bool start = true;
    for (unsigned char c : ns) {
        if (c == '.') {
            if (start) return false;
            start = true;
            continue;
        }
        if (!(name_char(c) || c == '-')) return false;
        if (start && c >= '0' && c <= '9') return false;
        start = false;
    }
    return !start;
}

std::string match_rule_for(const std::string &prefix)
{
    std::string rule = "type='signal',interface='";
    rule += kIface;
    rule += "',member='Signal',path='";
    rule += kPath;
    rule += "'";
    size_t dot = prefix.rfind('.');
    if (dot != std::string::npos) {
        std::string ns = prefix.substr(0, dot);
        if (valid_namespace(ns)) rule += ",arg0namespace='" + ns + "'";
    }
    return rule;
}

int timeout_ms()
{
    const char *s = getenv("CBUS_TIMEOUT_MS");
    if (s && *s) {
        char *end = nullptr;
        long v = strtol(s, &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 3600 * 1000) return (int)v;
    }
    return kDefaultTimeoutMs;
}

const char *str_or(const char *s, const char *dflt)
{
    return s ? s : dflt;
}

// Log line about a foreign or malformed message, at most 20 per 10 s.
void log_foreign(cbus_conn *c, const char *what, sd_bus_message *m)
{
    time_t now = time(nullptr);
    if (now - c->bad_window >= 10) {
        if (c->bad_count > 20)
            vell_slog(4, "cbus[%s]: %d further lines about unexpected messages suppressed\n",
                      c->name.c_str(), c->bad_count - 20);
        c->bad_window = now;
        c->bad_count = 0;
    }
    if (++c->bad_count > 20) return;
    const char *sig = sd_bus_message_get_signature(m, 1);
    vell_slog(4, "cbus[%s]: %s: %s.%s on %s, signature \"%s\", from %s\n", c->name.c_str(), what,
              str_or(sd_bus_message_get_interface(m), "(no interface)"),
              str_or(sd_bus_message_get_member(m), "(no member)"),
              str_or(sd_bus_message_get_path(m), "(no path)"), str_or(sig, ""),
              str_or(sd_bus_message_get_sender(m), "(unknown sender)"));
}

// ---- provider cache (requester side) ---------------------------------------

int on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    cbus_conn *c = static_cast<cbus_conn *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    std::string prefix;
    if (!name_to_prefix(name, &prefix)) return 0;
    if (new_owner && *new_owner)
        c->providers[prefix] = name;
    else
        c->providers.erase(prefix);
    return 0;
}

int refresh_providers(cbus_conn *c)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(c->watch, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", &error, &reply, "");
    if (r < 0) {
        vell_slog(3, "cbus[%s]: cannot list the bus names: %s\n", c->name.c_str(),
                  str_or(error.message, strerror(-r)));
        sd_bus_error_free(&error);
        return r;
    }
    std::map<std::string, std::string> found;
    r = sd_bus_message_enter_container(reply, 'a', "s");
    if (r >= 0) {
        const char *name;
        while (sd_bus_message_read(reply, "s", &name) > 0) {
            std::string prefix;
            if (name_to_prefix(name, &prefix)) found[prefix] = name;
        }
    }
    sd_bus_message_unref(reply);
    c->providers.swap(found);
    return 0;
}

sd_bus *open_bus(const std::string &address, const char *description, int *err)
{
    sd_bus *bus = nullptr;
    int r;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r >= 0 && description) sd_bus_set_description(bus, description);
    if (r < 0) {
        sd_bus_unref(bus);
        *err = r;
        return nullptr;
    }
    return bus;
}

int ensure_watch(cbus_conn *c)
{
    if (c->watch) return 0;
    int r = 0;
    sd_bus *w = open_bus(c->address, "cbus-watch", &r);
    if (!w) {
        vell_slog(3, "cbus[%s]: cannot open the name watch connection: %s\n", c->name.c_str(),
                  strerror(-r));
        return r;
    }
    c->watch = w;
    std::string rule = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                       "DBus',member='NameOwnerChanged',arg0namespace='";
    rule += kPrefixNs;
    rule += "'";
    sd_bus_slot *slot = nullptr;
    r = sd_bus_add_match(w, &slot, rule.c_str(), on_name_owner_changed, c);
    if (r < 0) {
        vell_slog(3, "cbus[%s]: cannot watch provider names: %s\n", c->name.c_str(), strerror(-r));
        sd_bus_flush_close_unref(w);
        c->watch = nullptr;
        return r;
    }
    c->slots.push_back(slot);
    if (c->loop) sd_bus_attach_event(w, fdloop_sd_event(c->loop), SD_EVENT_PRIORITY_NORMAL);
    return refresh_providers(c);
}

// Processes what the watch connection has already received (non-blocking;
// only our NameOwnerChanged handler runs).
void drain_watch(cbus_conn *c)
{
    for (int i = 0; i < 10000; i++)
        if (sd_bus_process(c->watch, nullptr) <= 0) break;
}

// The cache entry (prefix -> bus name) of the longest prefix subject begins
// with, or null.
const std::pair<const std::string, std::string> *lookup_provider(cbus_conn *c, const char *subject)
{
    const std::pair<const std::string, std::string> *best = nullptr;
    for (auto &kv : c->providers)
        if ((!best || kv.first.size() > best->first.size()) && starts_with(subject, kv.first))
            best = &kv;
    return best;
}

// The subject of a request for log lines, read back from its message; only
// a message that sd_bus_call sealed (sent) can be read.
const char *request_subject(sd_bus_message *call)
{
    const char *subject = nullptr;
    if (!call || sd_bus_message_rewind(call, 1) < 0 || sd_bus_message_read(call, "s", &subject) < 0)
        return "(a request never sent)";
    return subject;
}

// ---- dispatch --------------------------------------------------------------

void really_destroy(cbus_conn *c);

// Runs cb with p as the connection's current sender.
void dispatch(cbus_conn *c, const PendingPtr &p, cbus_rx_cb cb, const char *subject,
              const void *payload, unsigned length)
{
    PendingPtr prev = c->current;
    bool prev_copy = c->current_from_copy;
    c->current = p;
    c->current_from_copy = false;
    c->dispatching.push_back(p);
    c->depth++;
    cb(c, subject, payload, length);
    c->depth--;
    c->dispatching.pop_back();
    c->current = prev;
    c->current_from_copy = prev_copy;
}

void handle_signal(cbus_conn *c, sd_bus_message *m)
{
    if (sd_bus_message_has_signature(m, "say") <= 0) {
        log_foreign(c, "ignored a malformed cbus signal", m);
        return;
    }
    const char *sender = sd_bus_message_get_sender(m);
    if (sender && c->unique == sender) return; // our own
    const char *subject = nullptr;
    const void *data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read(m, "s", &subject) < 0 ||
        sd_bus_message_read_array(m, 'y', &data, &size) < 0) {
        log_foreign(c, "ignored an unreadable cbus signal", m);
        return;
    }
    bool pass = false;
    for (auto &f : c->filters)
        if (starts_with(subject, f)) {
            pass = true;
            break;
        }
    if (!pass) return;
    if (size == 0) data = nullptr;
    auto p = std::make_shared<Pending>(m, false, subject);
    if (c->on_signal) dispatch(c, p, c->on_signal, subject, data, (unsigned)size);
    // Client callbacks; the list may grow while they run.
    for (size_t i = 0; i < c->client_cbs.size() && !c->destroy_pending; i++) {
        if (!starts_with(subject, c->client_cbs[i].prefix)) continue;
        ClientCb cb = c->client_cbs[i];
        PendingPtr prev = c->current;
        bool prev_copy = c->current_from_copy;
        c->current = p;
        c->current_from_copy = false;
        c->dispatching.push_back(p);
        c->depth++;
        cb.fn(c, cb.user, subject, data, (unsigned)size);
        c->depth--;
        c->dispatching.pop_back();
        c->current = prev;
        c->current_from_copy = prev_copy;
    }
}

void handle_request(cbus_conn *c, sd_bus_message *m)
{
    if (sd_bus_message_has_signature(m, "say") <= 0) {
        log_foreign(c, "refused a malformed cbus request", m);
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                   "org.vorn.Cbus.Request takes (s subject, ay payload)");
        return;
    }
    const char *subject = nullptr;
    const void *data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read(m, "s", &subject) < 0 ||
        sd_bus_message_read_array(m, 'y', &data, &size) < 0) {
        log_foreign(c, "refused an unreadable cbus request", m);
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Unreadable request");
        return;
    }
    bool provided = false;
    for (auto &pfx : c->provided)
        if (starts_with(subject, pfx)) {
            provided = true;
            break;
        }
    if (!provided) {
        log_foreign(c, "refused a request for a subject not provided here", m);
        sd_bus_reply_method_errorf(m, kErrNotProvided, "No prefix of \"%s\" is provided here",
                                   subject);
        return;
    }
    if (size == 0) data = nullptr;
    auto p = std::make_shared<Pending>(m, true, subject);
    if (c->on_request) dispatch(c, p, c->on_request, subject, data, (unsigned)size);
    // p goes out of scope: unless answered or saved, NotAnswered is sent.
}

int on_message(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    cbus_conn *c = static_cast<cbus_conn *>(userdata);
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    const char *iface = sd_bus_message_get_interface(m);
    const char *member = sd_bus_message_get_member(m);
    const char *path = sd_bus_message_get_path(m);
    int handled = 0;
    c->depth++;
    if (type == SD_BUS_MESSAGE_SIGNAL) {
        if (iface && strcmp(iface, kIface) == 0) {
            if (member && strcmp(member, "Signal") == 0 && path && strcmp(path, kPath) == 0)
                handle_signal(c, m);
            else
                log_foreign(c, "ignored an unknown cbus signal", m);
            handled = 1;
        } else if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
            if (!c->lost_logged)
                vell_slog(3, "cbus[%s]: the connection to the bus was lost\n", c->name.c_str());
            c->lost_logged = true;
        }
    } else if (type == SD_BUS_MESSAGE_METHOD_CALL) {
        handled = 1;
        if (iface && strcmp(iface, "org.freedesktop.DBus.Peer") == 0) {
            handled = 0; // Ping and GetMachineId: sd-bus answers
        } else if (iface && strcmp(iface, "org.freedesktop.DBus.Introspectable") == 0 && member &&
                   strcmp(member, "Introspect") == 0) {
            if (path && strcmp(path, kPath) == 0)
                sd_bus_reply_method_return(m, "s", kIntrospection);
            else
                handled = 0; // sd-bus lists the child nodes
        } else if ((!iface || strcmp(iface, kIface) == 0) && member &&
                   strcmp(member, "Request") == 0 && path && strcmp(path, kPath) == 0) {
            handle_request(c, m);
        } else {
            log_foreign(c, "refused an unknown method call", m);
            sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD,
                                       "Only %s.Request on %s is served here", kIface, kPath);
        }
    }
    c->depth--;
    if (c->destroy_pending && c->depth == 0) {
        really_destroy(c);
        return 1;
    }
    return handled;
}

int on_match_noop(sd_bus_message *, void *, sd_bus_error *)
{
    return 0;
}

void really_destroy(cbus_conn *c)
{
    g_conns.erase(c);
    for (auto &pfx : c->provided)
        g_process_names.erase(prefix_to_name(pfx));
    c->current.reset();
    for (sd_bus_slot *s : c->slots)
        sd_bus_slot_unref(s);
    c->slots.clear();
    if (c->watch) {
        sd_bus_detach_event(c->watch);
        sd_bus_flush_close_unref(c->watch);
    }
    if (c->bus) {
        sd_bus_detach_event(c->bus);
        sd_bus_flush(c->bus);
        sd_bus_close(c->bus);
        sd_bus_unref(c->bus);
    }
    delete c;
}

} // namespace

extern "C" {

cbus_conn_t *cbus_conn_create(_fdloop_t *loop, const char *name)
{
    if (!name) name = "";
    auto c = std::make_unique<cbus_conn>();
    c->name = name;
    c->loop = loop;
    const char *addr = getenv("CBUS_ADDRESS");
    c->address = addr ? addr : "";
    int r = 0;
    c->bus = open_bus(c->address, name, &r);
    if (!c->bus) {
        vell_slog(3, "cbus[%s]: cannot reach the bus %s: %s\n", name,
                  c->address.empty() ? "(system bus)" : c->address.c_str(), strerror(-r));
        return nullptr;
    }
    // The first call also proves that the bus answers (Hello and auth done).
    std::string cname = conn_to_name(c->name);
    r = sd_bus_request_name(c->bus, cname.c_str(), SD_BUS_NAME_QUEUE);
    if (r < 0 && r != -EACCES && r != -EPERM) {
        vell_slog(3, "cbus[%s]: the bus does not answer: %s\n", name, strerror(-r));
        sd_bus_flush_close_unref(c->bus);
        return nullptr;
    }
    const char *unique = nullptr;
    if (sd_bus_get_unique_name(c->bus, &unique) >= 0 && unique) c->unique = unique;
    sd_bus_slot *slot = nullptr;
    r = sd_bus_add_filter(c->bus, &slot, on_message, c.get());
    if (r < 0) {
        vell_slog(3, "cbus[%s]: cannot install the message filter: %s\n", name, strerror(-r));
        sd_bus_flush_close_unref(c->bus);
        return nullptr;
    }
    c->slots.push_back(slot);
    if (loop) {
        r = sd_bus_attach_event(c->bus, fdloop_sd_event(loop), SD_EVENT_PRIORITY_NORMAL);
        if (r < 0) {
            vell_slog(3, "cbus[%s]: cannot attach to the event loop: %s\n", name, strerror(-r));
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(c->bus);
            return nullptr;
        }
    }
    g_conns.insert(c.get());
    return c.release();
}

void cbus_conn_destroy(cbus_conn_t *conn)
{
    if (!conn || !g_conns.count(conn)) return;
    if (conn->depth > 0) {
        conn->destroy_pending = true; // after the running handler
        return;
    }
    really_destroy(conn);
}

int cbus_conn_set_rx_cb(cbus_conn_t *conn, cbus_rx_cb on_signal, cbus_rx_cb on_request,
                        cbus_rx_cb on_other)
{
    if (!conn) return -EINVAL;
    conn->on_signal = on_signal;
    conn->on_request = on_request;
    conn->on_other = on_other; // kept; this platform has no other traffic for it
    return 0;
}

int cbus_provide(cbus_conn_t *conn, const char *prefix)
{
    if (!conn || !prefix) return -EINVAL;
    for (auto &p : conn->provided)
        if (p == prefix) return 0;
    std::string name = prefix_to_name(prefix);
    if (name.empty()) {
        vell_slog(3, "cbus[%s]: the prefix \"%s\" is too long to provide\n", conn->name.c_str(),
                  prefix);
        return -ENAMETOOLONG;
    }
    int r = sd_bus_request_name(conn->bus, name.c_str(), 0); // no queueing
    if (r == -EALREADY) r = 0;
    if (r < 0) {
        char line[512];
        if (r == -EEXIST)
            vell_snprintf(line, sizeof line,
                          "cbus[%s]: REFUSED: the prefix \"%s\" is already provided by another "
                          "program (bus name %s); this program does not serve it\n",
                          conn->name.c_str(), prefix, name.c_str());
        else
            vell_snprintf(line, sizeof line,
                          "cbus[%s]: REFUSED: cannot provide the prefix \"%s\" (bus name %s): %s\n",
                          conn->name.c_str(), prefix, name.c_str(), strerror(-r));
        vell_slog(3, "%s", line);
        const char *mode = getenv("VORN_LOG");
        if (!(mode && strcmp(mode, "stderr") == 0)) {
            ssize_t w = write(2, line, strlen(line));
            (void)w;
        }
        return r;
    }
    conn->provided.push_back(prefix);
    g_process_names.insert(name);
    if (conn->watch) conn->providers[prefix] = name;
    return 0;
}

int cbus_filter(cbus_conn_t *conn, const char *prefix)
{
    if (!conn || !prefix) return -EINVAL;
    for (auto &f : conn->filters)
        if (f == prefix) return 0;
    std::string rule = match_rule_for(prefix);
    if (!conn->match_rules.count(rule)) {
        sd_bus_slot *slot = nullptr;
        int r = sd_bus_add_match(conn->bus, &slot, rule.c_str(), on_match_noop, nullptr);
        if (r < 0) {
            vell_slog(3, "cbus[%s]: cannot add the signal filter \"%s\": %s\n", conn->name.c_str(),
                      prefix, strerror(-r));
            return r;
        }
        conn->slots.push_back(slot);
        conn->match_rules.insert(rule);
    }
    conn->filters.push_back(prefix);
    return 0;
}

int cbus_send_signal(cbus_conn_t *conn, const char *subject, const void *payload, unsigned length)
{
    if (!conn || !subject || (!payload && length)) return -EINVAL;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_signal(conn->bus, &m, kPath, kIface, "Signal");
    if (r >= 0) r = sd_bus_message_append(m, "s", subject);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, length);
    if (r >= 0) r = sd_bus_send(conn->bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) {
        vell_slog(3, "cbus[%s]: cannot send the signal %s: %s\n", conn->name.c_str(), subject,
                  strerror(-r));
        return r;
    }
    return 0;
}

int cbus_send_reply(cbus_conn_t *conn, const void *payload, unsigned length)
{
    if (!conn || (!payload && length)) return -EINVAL;
    Pending *p = conn->current.get();
    if (!p || !p->request) {
        vell_slog(3, "cbus[%s]: a reply without a request being handled is dropped\n",
                  conn->name.c_str());
        return -ENOENT;
    }
    if (p->answered) {
        vell_slog(3, "cbus[%s]: a second reply to the request %s is dropped\n", conn->name.c_str(),
                  p->subject);
        return -EALREADY;
    }
    p->answered = true;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_return(p->msg, &m);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, length);
    if (r >= 0) r = sd_bus_send(sd_bus_message_get_bus(p->msg), m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) {
        vell_slog(3, "cbus[%s]: cannot send the reply to %s: %s\n", conn->name.c_str(), p->subject,
                  strerror(-r));
        return r;
    }
    return 0;
}

cbus_sender_ctx_t *cbus_store_sender_ctx(cbus_conn_t *conn)
{
    if (!conn || !conn->current) return nullptr;
    auto *s = new cbus_sender_ctx;
    s->p = conn->current;
    s->conn = conn;
    return s;
}

void cbus_copy_sender_ctx(cbus_conn_t *conn, cbus_sender_ctx_t *saved)
{
    if (!conn || !saved) return;
    conn->current = saved->p;
    conn->current_from_copy = true;
}

void cbus_free_sender_ctx(cbus_sender_ctx_t *saved)
{
    if (!saved) return;
    cbus_conn *c = saved->conn;
    if (g_conns.count(c) && c->current_from_copy && c->current == saved->p) {
        // The restored sender ends with its saved copy: back to the message
        // whose handler runs, if any.
        c->current = c->dispatching.empty() ? nullptr : c->dispatching.back();
        c->current_from_copy = false;
    }
    delete saved; // the last reference to an unanswered request answers it
}

cbus_request_t *cbus_send_request(cbus_conn_t *conn, const char *subject, const void *payload,
                                  unsigned length)
{
    if (!conn || !subject || (!payload && length)) return nullptr;
    auto *h = new cbus_request;
    int r = ensure_watch(conn);
    if (r < 0) {
        h->err = r;
        return h;
    }
    drain_watch(conn);
    auto *dest = lookup_provider(conn, subject);
    if (!dest) {
        refresh_providers(conn);
        dest = lookup_provider(conn, subject);
    }
    if (!dest) {
        vell_slog(4, "cbus[%s]: no provider for the request %s\n", conn->name.c_str(), subject);
        h->err = -ENOENT;
        return h;
    }
    if (g_process_names.count(dest->second)) {
        vell_slog(3,
                  "cbus[%s]: the request %s is for a prefix (\"%s\") this program provides "
                  "itself; not sent\n",
                  conn->name.c_str(), subject, dest->first.c_str());
        h->err = -EDEADLK;
        return h;
    }
    sd_bus_message *m = nullptr;
    r = sd_bus_message_new_method_call(conn->bus, &m, dest->second.c_str(), kPath, kIface,
                                       "Request");
    if (r >= 0) r = sd_bus_message_append(m, "s", subject);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, length);
    if (r < 0) {
        vell_slog(3, "cbus[%s]: cannot build the request %s: %s\n", conn->name.c_str(), subject,
                  strerror(-r));
        sd_bus_message_unref(m);
        h->err = r;
        return h;
    }
    h->call = m;
    return h;
}

int cbus_get_reply(cbus_conn_t *conn, cbus_request_t *handle, void **reply)
{
    if (reply) *reply = nullptr;
    if (!handle) return -EINVAL;
    std::unique_ptr<cbus_request> h(handle);
    if (!conn || !reply) {
        sd_bus_message_unref(h->call);
        return -EINVAL;
    }
    if (h->err < 0) return h->err;
    int tmo = timeout_ms();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *rep = nullptr;
    // Sends the request and waits; messages that arrive meanwhile are queued
    // by sd-bus and dispatched by the loop afterwards.
    int r = sd_bus_call(conn->bus, h->call, (uint64_t)tmo * 1000u, &error, &rep);
    // Released on every return; only log lines read it after the call.
    std::unique_ptr<sd_bus_message, sd_bus_message *(*)(sd_bus_message *)> call(
        h->call, sd_bus_message_unref);
    h->call = nullptr;
    if (r < 0) {
        int res = r;
        const char *ename = error.name ? error.name : "";
        if (strcmp(ename, kErrNotAnswered) == 0)
            res = -ENOMSG;
        else if (strcmp(ename, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                 strcmp(ename, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0 ||
                 strcmp(ename, kErrNotProvided) == 0)
            res = -ENOENT;
        else if (strcmp(ename, SD_BUS_ERROR_NO_REPLY) == 0 && error.message &&
                 strstr(error.message, "disconnected"))
            res = -ECONNRESET;
        else if (r == -ETIMEDOUT)
            res = -ETIMEDOUT;
        vell_slog(res == -ENOMSG ? 6 : 4, "cbus[%s]: the request %s failed: %s%s%s\n",
                  conn->name.c_str(), request_subject(call.get()), ename, *ename ? ": " : "",
                  str_or(error.message, strerror(-r)));
        sd_bus_error_free(&error);
        return res < 0 ? res : -EIO;
    }
    const void *data = nullptr;
    size_t size = 0;
    if (sd_bus_message_has_signature(rep, "ay") <= 0 ||
        sd_bus_message_read_array(rep, 'y', &data, &size) < 0) {
        vell_slog(4, "cbus[%s]: the reply to %s is malformed (signature \"%s\")\n",
                  conn->name.c_str(), request_subject(call.get()),
                  str_or(sd_bus_message_get_signature(rep, 1), ""));
        sd_bus_message_unref(rep);
        return -EBADMSG;
    }
    if (size > 0x7fffffffu) {
        sd_bus_message_unref(rep);
        return -EMSGSIZE;
    }
    if (size > 0) {
        void *copy = malloc(size);
        if (!copy) {
            sd_bus_message_unref(rep);
            return -ENOMEM;
        }
        memcpy(copy, data, size);
        *reply = copy;
    }
    sd_bus_message_unref(rep);
    return (int)size;
}

int cbus_client_init_cb(cbus_conn_t *conn)
{
    if (!conn) return -EINVAL;
    conn->client_init = true;
    return 0;
}

int cbus_client_signal_cb_add(cbus_conn_t *conn, const char *prefix, cbus_client_signal_cb handler,
                              void *user)
{
    if (!conn || !prefix || !handler) return -EINVAL;
    conn->client_init = true;
    conn->client_cbs.push_back(ClientCb{prefix, handler, user});
    return 0;
}

} // extern "C"
