// The platform message bus (cbus) on a real D-Bus daemon through sd-bus:
// connections, providing and filtering, sending, and requests with their
// replies. The parts: cbus_names (the mapping onto D-Bus names and match
// rules, the failure values of D-Bus errors), cbus_providers (the
// requester's provider cache and its name watch), cbus_dispatch (incoming
// messages and the current sender).
//
// Mapping onto D-Bus (docs/architecture.md has the full description):
//
//   object path   /org/vorn/Cbus
//   interface     org.vorn.Cbus
//   request       method call  Request(s subject, ay payload) -> (ay reply),
//                 sent to the well-known name of the provider of the longest
//                 provided prefix the subject begins with
//   signal        broadcast    Signal(s subject, ay payload), or the same
//                 addressed to the provider's name alone
//                 (cbus_send_signal_to_provider)
//   provider      owns the name cbus_names.h gives the prefix
//                 (RequestName without queueing: a second provider is refused)
//   connection    also owns org.vorn.Cbus.Conn._<name> (queued, cosmetic: it
//                 makes the connection name visible in busctl list)
//   not answered  a request whose handler neither replied nor saved the
//                 sender is answered at once with the D-Bus error
//                 org.vorn.Cbus.Error.NotAnswered (frees the daemon's
//                 pending-reply record; the requester sees a negative result)
//
// A requester keeps a cache prefix -> provider name, filled with ListNames
// at its first request and kept current from the NameOwnerChanged signals
// the connection itself receives (one D-Bus connection per cbus
// connection; a connection that cannot watch is not made). A request that
// finds no provider in the cache refreshes it with one ListNames before it
// fails, and one that the daemon finds without a provider makes the next
// request list anew.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <memory>
#include <set>
#include <string>

#include "cbus.h"
#include "cbus_internal.h"
#include "cbus_names.h"
#include "fdloop_internal.h"
#include "kes_assert.h"
#include "kes_io.h"
#include "kes_log_window.h"
#include "vell.h"

using namespace cbus;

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

const int kDefaultTimeoutMs = 25000;
const long kMaxTimeoutMs = 3600L * 1000;

std::set<cbus_conn *> g_conns;         // live connections of this process
std::set<std::string> g_process_names; // provider names owned in this process

const char *str_or(const char *s, const char *dflt)
{
    return s ? s : dflt;
}

// CBUS_TIMEOUT_MS, read on each request (tests change it); an invalid value
// is logged once (again only when it changes) and the default used.
int timeout_ms(const cbus_conn *c)
{
    static std::string logged;
    const char *s = getenv("CBUS_TIMEOUT_MS");
    if (!s || !*s) return kDefaultTimeoutMs;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno == 0 && end && *end == '\0' && v > 0 && v <= kMaxTimeoutMs) return (int)v;
    if (logged != s) {
        logged = s;
        vell_slog(LOG_WARNING,
                  "cbus[%s]: CBUS_TIMEOUT_MS=\"%s\" is not a number of milliseconds (1 to %ld); "
                  "requests wait the default %d ms\n",
                  c->name.c_str(), s, kMaxTimeoutMs, kDefaultTimeoutMs);
    }
    return kDefaultTimeoutMs;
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

// Lists the provider names anew; 0, or the listing's failure (logged).
int refresh_providers(cbus_conn *c)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = c->providers.refresh(&error);
    if (r < 0)
        vell_slog(LOG_ERR, "cbus[%s]: cannot list the bus names: %s\n", c->name.c_str(),
                  str_or(error.message, strerror(-r)));
    sd_bus_error_free(&error);
    return r;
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

// Returns once the daemon has read everything queued on the connection (at
// once when nothing is queued: the socket took it all). The wait is one
// GetId call to the daemon, whose reply comes only after the daemon has read
// every message queued before it; sd_bus_call writes the queue out meanwhile.
// 0, or CBUS_ERR_TIMEOUT after CBUS_TIMEOUT_MS, or another failure value.
int wait_drained(cbus_conn *c)
{
    uint64_t queued = 0;
    int r = sd_bus_get_n_queued_write(c->bus, &queued);
    if (r < 0) return call_failure(r, nullptr, nullptr, sd_bus_is_open(c->bus) > 0);
    if (queued == 0) return 0;
    sd_bus_message *m = nullptr, *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_message_new_method_call(c->bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetId");
    if (r >= 0) r = sd_bus_call(c->bus, m, (uint64_t)timeout_ms(c) * 1000u, &error, &reply);
    if (r < 0) r = call_failure(r, error.name, error.message, sd_bus_is_open(c->bus) > 0);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return r < 0 ? r : 0;
}

// The user and groups of the connection unique, from the daemon's
// GetConnectionCredentials (what it learnt from the kernel when the
// connection was made). 0, or a failure value of enum cbus_result.
int query_credentials(cbus_conn *c, const char *unique, cbus_sender_t *out)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(c->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionCredentials", &error, &reply,
                               "s", unique);
    if (r < 0) {
        int res = sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)
                      ? CBUS_ERR_SENDER_GONE
                      : call_failure(r, error.name, error.message, sd_bus_is_open(c->bus) > 0);
        sd_bus_error_free(&error);
        return res;
    }
    r = parse_credentials(reply, out);
    sd_bus_message_unref(reply);
    return r;
}

// At the end of the program: what the connections still have queued goes
// out (each bounded by CBUS_TIMEOUT_MS), so that no signal reported as sent
// is lost with the process. A forked child's copies are not touched (sd-bus
// refuses them).
void drain_at_exit()
{
    for (cbus_conn *c : g_conns)
        if (sd_bus_is_open(c->bus) > 0) wait_drained(c);
}

int on_match_noop(sd_bus_message *, void *, sd_bus_error *)
{
    return 0;
}

// Lines about signals a full queue refused: at most 10 a window, then a
// count.
kes::LogWindow g_full_log(10, 10);

// A signal to every connection whose match rule takes it (destination
// null) or to the owner of destination alone. wait: first wait for the
// daemon to read what is queued; otherwise refuse the signal when the
// queue holds CBUS_SEND_QUEUE_MAX messages.
int send_signal(cbus_conn *conn, const char *destination, const char *subject, const void *payload,
                unsigned length, bool wait = true)
{
    if (!conn || !subject || (!payload && length)) return CBUS_ERR_INVALID;
    int r = 0;
    if (!wait) {
        uint64_t queued = 0;
        if (sd_bus_get_n_queued_write(conn->bus, &queued) >= 0 && queued >= CBUS_SEND_QUEUE_MAX) {
            int unlogged = 0;
            bool log = g_full_log.admit(time(nullptr), &unlogged);
            if (unlogged)
                vell_slog(LOG_WARNING,
                          "cbus[%s]: %d more signals not sent: the bus is not reading\n",
                          conn->name.c_str(), unlogged);
            if (log)
                vell_slog(LOG_WARNING,
                          "cbus[%s]: the signal %s is not sent: %u messages wait for the bus to "
                          "read them\n",
                          conn->name.c_str(), subject, (unsigned)CBUS_SEND_QUEUE_MAX);
            return CBUS_ERR_NO_BUFFER;
        }
    }
    // Behind a full socket the signal would pile up in the connection's
    // queue, and past sd-bus's queue limit be refused: wait for the daemon
    // to take what is queued first.
    if (wait) r = wait_drained(conn);
    if (r < 0) {
        vell_slog(LOG_ERR, "cbus[%s]: cannot send the signal %s: %s\n", conn->name.c_str(), subject,
                  r == CBUS_ERR_TIMEOUT ? "the bus took nothing within the time-out"
                                        : strerror(-r));
        return r;
    }
    sd_bus_message *m = nullptr;
    r = sd_bus_message_new_signal(conn->bus, &m, kPath, kIface, "Signal");
    if (r >= 0 && destination) r = sd_bus_message_set_destination(m, destination);
    if (r >= 0) r = sd_bus_message_append(m, "s", subject);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, length);
    if (r >= 0) r = sd_bus_send(conn->bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) {
        vell_slog(LOG_ERR, "cbus[%s]: cannot send the signal %s: %s\n", conn->name.c_str(), subject,
                  strerror(-r));
        return call_failure(r, nullptr, nullptr, sd_bus_is_open(conn->bus) > 0);
    }
    return 0;
}

// The cache entry of the provider of subject, listing the names anew when
// the cache is empty or knows none. 0, CBUS_ERR_NO_PROVIDER, or the failure
// of the listing (never mistaken for a missing provider).
int find_provider(cbus_conn *conn, const char *subject, const ProviderCache::Entry **dest)
{
    int r = conn->providers.filled() ? 0 : refresh_providers(conn);
    if (r < 0) return r;
    *dest = conn->providers.lookup(subject);
    if (!*dest) {
        r = refresh_providers(conn);
        if (r < 0) return r;
        *dest = conn->providers.lookup(subject);
    }
    return *dest ? 0 : CBUS_ERR_NO_PROVIDER;
}

} // namespace

void cbus::really_destroy(cbus_conn *c)
{
    g_conns.erase(c);
    for (auto &pfx : c->provided)
        g_process_names.erase(prefix_to_name(pfx));
    c->current.reset();
    c->providers.unwatch();
    c->senders.unwatch();
    for (sd_bus_slot *s : c->slots)
        sd_bus_slot_unref(s);
    c->slots.clear();
    for (sd_bus_slot *s : c->match_slots)
        sd_bus_slot_unref(s);
    c->match_slots.clear();
    if (c->bus) {
        sd_bus_detach_event(c->bus);
        sd_bus_flush(c->bus);
        sd_bus_close(c->bus);
        sd_bus_unref(c->bus);
    }
    delete c;
}

extern "C" {

int cbus_timeout_ms(cbus_conn_t *conn)
{
    return timeout_ms(conn);
}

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
        vell_slog(LOG_ERR, "cbus[%s]: cannot reach the bus %s: %s\n", name,
                  c->address.empty() ? "(system bus)" : c->address.c_str(), strerror(-r));
        return nullptr;
    }
    // The first call also proves that the bus answers (Hello and auth done).
    std::string cname = conn_to_name(c->name);
    r = sd_bus_request_name(c->bus, cname.c_str(), SD_BUS_NAME_QUEUE);
    if (r < 0 && r != -EACCES && r != -EPERM) {
        vell_slog(LOG_ERR, "cbus[%s]: the bus does not answer: %s\n", name, strerror(-r));
        sd_bus_flush_close_unref(c->bus);
        return nullptr;
    }
    const char *unique = nullptr;
    if (sd_bus_get_unique_name(c->bus, &unique) >= 0 && unique) c->unique = unique;
    sd_bus_slot *slot = nullptr;
    r = sd_bus_add_filter(c->bus, &slot, on_message, c.get());
    if (r < 0) {
        vell_slog(LOG_ERR, "cbus[%s]: cannot install the message filter: %s\n", name, strerror(-r));
        sd_bus_flush_close_unref(c->bus);
        return nullptr;
    }
    c->slots.push_back(slot);
    r = c->providers.watch(c->bus);
    if (r < 0) {
        // Without the watch its requests would go astray while its signals
        // still went out: such a connection is not made at all.
        vell_slog(LOG_ERR, "cbus[%s]: cannot watch provider names: %s\n", name, strerror(-r));
        c->slots.clear();
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(c->bus);
        return nullptr;
    }
    if (loop) {
        r = sd_bus_attach_event(c->bus, fdloop_sd_event(loop), SD_EVENT_PRIORITY_NORMAL);
        if (r < 0) {
            vell_slog(LOG_ERR, "cbus[%s]: cannot attach to the event loop: %s\n", name,
                      strerror(-r));
            c->providers.unwatch();
            c->slots.clear();
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(c->bus);
            return nullptr;
        }
    }
    static bool at_exit = atexit(drain_at_exit) == 0;
    (void)at_exit;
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

int cbus_conn_set_lost_cb(cbus_conn_t *conn, cbus_lost_cb handler, void *user)
{
    if (!conn) return -EINVAL;
    conn->on_lost = handler;
    conn->lost_user = user;
    return 0;
}

int cbus_provide(cbus_conn_t *conn, const char *prefix)
{
    if (!conn || !prefix) return -EINVAL;
    for (auto &p : conn->provided)
        if (p == prefix) return 0;
    std::string name = prefix_to_name(prefix);
    if (name.empty()) {
        vell_slog(LOG_ERR, "cbus[%s]: the prefix \"%s\" is too long to provide\n",
                  conn->name.c_str(), prefix);
        return -ENAMETOOLONG;
    }
    int r = sd_bus_request_name(conn->bus, name.c_str(), 0); // no queueing
    if (r == -EALREADY) r = 0;
    if (r < 0) {
        // The log gets the format itself, so that only the names, which
        // come from outside, are escaped; standard error the same text.
        static const char kTaken[] = "cbus[%s]: REFUSED: the prefix \"%s\" is already provided "
                                     "by another program (bus name %s); this program does not "
                                     "serve it\n";
        static const char kCannot[] =
            "cbus[%s]: REFUSED: cannot provide the prefix \"%s\" (bus name %s): %s\n";
        char line[512];
        if (r == -EEXIST) {
            vell_snprintf(line, sizeof line, kTaken, conn->name.c_str(), prefix, name.c_str());
            vell_slog(LOG_ERR, kTaken, conn->name.c_str(), prefix, name.c_str());
        } else {
            vell_snprintf(line, sizeof line, kCannot, conn->name.c_str(), prefix, name.c_str(),
                          strerror(-r));
            vell_slog(LOG_ERR, kCannot, conn->name.c_str(), prefix, name.c_str(), strerror(-r));
        }
        const char *mode = getenv("VORN_LOG");
        // Best effort: nothing more to do when standard error is gone.
        if (!(mode && strcmp(mode, "stderr") == 0))
            (void)kes::write_all(STDERR_FILENO, line, strlen(line));
        return r;
    }
    conn->provided.push_back(prefix);
    g_process_names.insert(name);
    conn->providers.add(prefix, name);
    return 0;
}

int cbus_filter(cbus_conn_t *conn, const char *prefix)
{
    if (!conn || !prefix) return -EINVAL;
    for (auto &f : conn->filters)
        if (f == prefix) return 0;
    std::string rule = signal_match_rule(prefix);
    if (!conn->match_rules.count(rule)) {
        sd_bus_slot *slot = nullptr;
        int r = sd_bus_add_match(conn->bus, &slot, rule.c_str(), on_match_noop, nullptr);
        if (r < 0) {
            vell_slog(LOG_ERR, "cbus[%s]: cannot add the signal filter \"%s\": %s\n",
                      conn->name.c_str(), prefix, strerror(-r));
            return r;
        }
        conn->match_slots.push_back(slot);
        conn->match_rules.insert(rule);
    }
    conn->filters.push_back(prefix);
    return 0;
}

int cbus_send_signal(cbus_conn_t *conn, const char *subject, const void *payload, unsigned length)
{
    return send_signal(conn, nullptr, subject, payload, length);
}

int cbus_send_signal_nowait(cbus_conn_t *conn, const char *subject, const void *payload,
                            unsigned length)
{
    return send_signal(conn, nullptr, subject, payload, length, false);
}

int cbus_send_signal_to_provider(cbus_conn_t *conn, const char *subject, const void *payload,
                                 unsigned length)
{
    if (!conn || !subject || (!payload && length)) return CBUS_ERR_INVALID;
    const ProviderCache::Entry *dest = nullptr;
    int r = find_provider(conn, subject, &dest);
    if (r < 0) {
        if (r == CBUS_ERR_NO_PROVIDER)
            vell_slog(LOG_WARNING, "cbus[%s]: no provider for the signal %s; not sent\n",
                      conn->name.c_str(), subject);
        return r;
    }
    if (g_process_names.count(dest->second)) {
        vell_slog(LOG_ERR,
                  "cbus[%s]: the signal %s is for a prefix (\"%s\") this program provides "
                  "itself; not sent\n",
                  conn->name.c_str(), subject, dest->first.c_str());
        return CBUS_ERR_SELF;
    }
    // The provider's well-known name: the daemon hands the signal to the
    // name's owner when it delivers it, so a cache entry that lags behind a
    // restart of the provider still reaches the new one.
    std::string name = dest->second;
    return send_signal(conn, name.c_str(), subject, payload, length);
}

int cbus_send_reply(cbus_conn_t *conn, const void *payload, unsigned length)
{
    if (!conn || (!payload && length)) return -EINVAL;
    Pending *p = conn->current.get();
    if (!p || !p->request) {
        vell_slog(LOG_ERR, "cbus[%s]: a reply without a request being handled is dropped\n",
                  conn->name.c_str());
        return -ENOENT;
    }
    if (p->answered) {
        vell_slog(LOG_ERR, "cbus[%s]: a second reply to the request %s is dropped\n",
                  conn->name.c_str(), p->subject);
        return -EALREADY;
    }
    p->answered = true;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_return(p->msg, &m);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, length);
    if (r >= 0) r = sd_bus_send(sd_bus_message_get_bus(p->msg), m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) {
        vell_slog(LOG_ERR, "cbus[%s]: cannot send the reply to %s: %s\n", conn->name.c_str(),
                  p->subject, strerror(-r));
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

int cbus_sender_get(cbus_conn_t *conn, cbus_sender_t *sender)
{
    if (!sender) return CBUS_ERR_INVALID;
    memset(sender, 0, sizeof *sender);
    if (!conn || !conn->current) return CBUS_ERR_INVALID;
    const char *unique = sd_bus_message_get_sender(conn->current->msg);
    if (!unique || strlen(unique) >= sizeof sender->name) return CBUS_ERR_INVALID;
    cbus_sender_t found;
    memset(&found, 0, sizeof found);
    // Known already when the connection keeps its senders' credentials.
    int r = conn->senders.watching() ? conn->senders.lookup(unique, &found) : CBUS_ERR_PENDING;
    if (r == CBUS_ERR_PENDING) r = query_credentials(conn, unique, &found);
    if (r < 0) {
        log_cannot_learn(unique, r);
        return r;
    }
    snprintf(found.name, sizeof found.name, "%s", unique);
    *sender = found;
    return 0;
}

int cbus_conn_set_sender_cb(cbus_conn_t *conn, cbus_sender_cb handler, void *user)
{
    if (!conn || !g_conns.count(conn)) return CBUS_ERR_INVALID;
    int r = conn->senders.watch(conn->bus, conn, handler, user);
    if (r < 0) {
        vell_slog(LOG_ERR, "cbus[%s]: cannot watch the senders' names: %s\n", conn->name.c_str(),
                  strerror(-r));
        return call_failure(r, nullptr, nullptr, sd_bus_is_open(conn->bus) > 0);
    }
    return 0;
}

int cbus_sender_lookup(cbus_conn_t *conn, const char *unique, cbus_sender_t *sender)
{
    if (!sender) return CBUS_ERR_INVALID;
    memset(sender, 0, sizeof *sender);
    if (!conn || !g_conns.count(conn) || !conn->senders.watching()) return CBUS_ERR_INVALID;
    return conn->senders.lookup(unique, sender);
}

const char *cbus_sender_name(cbus_conn_t *conn)
{
    if (!conn || !conn->current) return nullptr;
    return sd_bus_message_get_sender(conn->current->msg);
}

int cbus_sender_is_provider(cbus_conn_t *conn, const char *prefix)
{
    if (!prefix) return CBUS_ERR_INVALID;
    const char *sender = cbus_sender_name(conn);
    if (!sender) return CBUS_ERR_INVALID;
    std::string owner;
    int r = conn->providers.owner(prefix, &owner);
    if (r < 0) {
        vell_slog(LOG_WARNING, "cbus[%s]: cannot learn who provides \"%s\": %s\n",
                  conn->name.c_str(), prefix, strerror(-r));
        return r;
    }
    return !owner.empty() && owner == sender ? 1 : 0;
}

int cbus_wait_handled(cbus_conn_t *conn, const char *name, unsigned timeout_ms)
{
    if (!conn || !g_conns.count(conn) || !name || timeout_ms == 0) return CBUS_ERR_INVALID;
    // The daemon hands one sender's messages to one receiver in the order
    // sent, and the receiver's sd-bus dispatches them in that order: the
    // answer to this call comes after everything sent before it was handled.
    const std::string destination = conn_to_name(name);
    sd_bus_message *m = nullptr, *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(conn->bus, &m, destination.c_str(), kPath,
                                           "org.freedesktop.DBus.Introspectable", "Introspect");
    if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
    if (r >= 0) r = sd_bus_call(conn->bus, m, (uint64_t)timeout_ms * 1000u, &error, &reply);
    if (r < 0) r = call_failure(r, error.name, error.message, sd_bus_is_open(conn->bus) > 0);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return r < 0 ? r : 0;
}

int cbus_take_pending(cbus_conn_t *conn, unsigned max)
{
    if (!conn || !g_conns.count(conn) || conn->depth > 0) return CBUS_ERR_INVALID;
    unsigned n = 0;
    while (n < max) {
        // sd_bus_process reads what the socket holds without waiting; 0
        // when nothing has arrived. It hands over one message per call.
        int r = sd_bus_process(conn->bus, nullptr);
        // A handler may have destroyed the connection.
        if (!g_conns.count(conn)) return (int)n + (r > 0 ? 1 : 0);
        if (r < 0)
            return n > 0 ? (int)n
                         : call_failure(r, nullptr, nullptr, sd_bus_is_open(conn->bus) > 0);
        if (r == 0) break;
        n++;
    }
    return (int)n;
}

int cbus_withdraw(cbus_conn_t *conn)
{
    if (!conn || !g_conns.count(conn)) return CBUS_ERR_INVALID;
    int result = 0;
    for (auto &pfx : conn->provided) {
        std::string name = prefix_to_name(pfx);
        int r = sd_bus_release_name(conn->bus, name.c_str());
        if (r < 0 && result == 0)
            result = call_failure(r, nullptr, nullptr, sd_bus_is_open(conn->bus) > 0);
        g_process_names.erase(name);
    }
    // The filters stay: signals already routed here still pass them.
    for (sd_bus_slot *s : conn->match_slots)
        sd_bus_slot_unref(s);
    conn->match_slots.clear();
    conn->match_rules.clear();
    // The daemon answers a call in the order of the messages before it, so
    // its reply comes after what it routed here before the rules went.
    sd_bus_message *m = nullptr, *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r =
        sd_bus_message_new_method_call(conn->bus, &m, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
    if (r >= 0) r = sd_bus_call(conn->bus, m, (uint64_t)timeout_ms(conn) * 1000u, &error, &reply);
    if (r < 0 && result == 0)
        result = call_failure(r, error.name, error.message, sd_bus_is_open(conn->bus) > 0);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    if (result < 0)
        vell_slog(LOG_ERR, "cbus[%s]: cannot withdraw from the bus: %s\n", conn->name.c_str(),
                  strerror(-result));
    return result;
}

cbus_request_t *cbus_send_request(cbus_conn_t *conn, const char *subject, const void *payload,
                                  unsigned length)
{
    if (!conn || !subject || (!payload && length)) return nullptr;
    auto *h = new cbus_request;
    const ProviderCache::Entry *dest = nullptr;
    int r = find_provider(conn, subject, &dest);
    if (r < 0) {
        if (r == CBUS_ERR_NO_PROVIDER)
            vell_slog(LOG_WARNING, "cbus[%s]: no provider for the request %s\n", conn->name.c_str(),
                      subject);
        h->err = r;
        return h;
    }
    if (g_process_names.count(dest->second)) {
        vell_slog(LOG_ERR,
                  "cbus[%s]: the request %s is for a prefix (\"%s\") this program provides "
                  "itself; not sent\n",
                  conn->name.c_str(), subject, dest->first.c_str());
        h->err = CBUS_ERR_SELF;
        return h;
    }
    sd_bus_message *m = nullptr;
    r = sd_bus_message_new_method_call(conn->bus, &m, dest->second.c_str(), kPath, kIface,
                                       "Request");
    if (r >= 0) r = sd_bus_message_append(m, "s", subject);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, length);
    if (r < 0) {
        vell_slog(LOG_ERR, "cbus[%s]: cannot build the request %s: %s\n", conn->name.c_str(),
                  subject, strerror(-r));
        sd_bus_message_unref(m);
        h->err = call_failure(r, nullptr, nullptr, sd_bus_is_open(conn->bus) > 0);
        return h;
    }
    h->call = m;
    return h;
}

int cbus_get_reply(cbus_conn_t *conn, cbus_request_t *handle, void **reply)
{
    if (reply) *reply = nullptr;
    if (!handle) return CBUS_ERR_INVALID;
    std::unique_ptr<cbus_request> h(handle);
    if (!conn || !reply) {
        sd_bus_message_unref(h->call);
        return CBUS_ERR_INVALID;
    }
    if (h->err < 0) return h->err;
    int tmo = timeout_ms(conn);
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
        int res = call_failure(r, error.name, error.message, sd_bus_is_open(conn->bus) > 0);
        // The cached provider has gone and its NameOwnerChanged is not yet
        // dispatched: the next request lists the names anew.
        if (res == CBUS_ERR_NO_PROVIDER) conn->providers.invalidate();
        const char *ename = str_or(error.name, "");
        vell_slog(res == CBUS_ERR_NOT_ANSWERED ? LOG_INFO : LOG_WARNING,
                  "cbus[%s]: the request %s failed: %s%s%s\n", conn->name.c_str(),
                  request_subject(call.get()), ename, *ename ? ": " : "",
                  str_or(error.message, strerror(-r)));
        sd_bus_error_free(&error);
        return res;
    }
    const void *data = nullptr;
    size_t size = 0;
    if (sd_bus_message_has_signature(rep, "ay") <= 0 ||
        sd_bus_message_read_array(rep, 'y', &data, &size) < 0) {
        vell_slog(LOG_WARNING, "cbus[%s]: the reply to %s is malformed (signature \"%s\")\n",
                  conn->name.c_str(), request_subject(call.get()),
                  str_or(sd_bus_message_get_signature(rep, 1), ""));
        sd_bus_message_unref(rep);
        return CBUS_ERR_BAD_REPLY;
    }
    if (size > 0x7fffffffu) {
        sd_bus_message_unref(rep);
        return CBUS_ERR_TOO_BIG;
    }
    if (size > 0) {
        void *copy = malloc(size);
        kes::assert_that(copy != nullptr, KES_ASSERT_SOURCE_CBUS, KES_ASSERT_CBUS_REPLY_COPY);
        memcpy(copy, data, size);
        *reply = copy;
    }
    sd_bus_message_unref(rep);
    return (int)size;
}

int cbus_client_init_cb(cbus_conn_t *conn)
{
    return conn ? 0 : -EINVAL; // the client callbacks need no preparation here
}

int cbus_client_signal_cb_add(cbus_conn_t *conn, const char *prefix, cbus_client_signal_cb handler,
                              void *user)
{
    if (!conn || !prefix || !handler) return -EINVAL;
    conn->client_cbs.push_back(ClientCb{prefix, handler, user});
    return 0;
}

} // extern "C"
