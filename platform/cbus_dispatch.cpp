// Dispatch of incoming bus messages: cbus signals to the connection's
// signal handler and client callbacks, cbus requests to its request handler,
// with the message as the connection's current sender while a handler runs;
// everything else is refused or ignored, and logged.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "cbus_internal.h"
#include "cbus_names.h"
#include "vell.h"

namespace cbus
{

namespace
{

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

// Exit status of a program that has lost its bus (its service manager
// restarts it on failure).
const int kExitBusLost = EXIT_FAILURE;
// At most this many log lines about foreign messages per window.
const int kForeignLines = 20;
const time_t kForeignWindowS = 10;

const char *str_or(const char *s, const char *dflt)
{
    return s ? s : dflt;
}

bool is(const char *s, const char *expected)
{
    return s && strcmp(s, expected) == 0;
}

void log_foreign(cbus_conn *c, const char *what, sd_bus_message *m)
{
    time_t now = time(nullptr);
    if (now - c->bad_window >= kForeignWindowS) {
        if (c->bad_count > kForeignLines)
            vell_slog(LOG_WARNING,
                      "cbus[%s]: %d further lines about unexpected messages suppressed\n",
                      c->name.c_str(), c->bad_count - kForeignLines);
        c->bad_window = now;
        c->bad_count = 0;
    }
    if (++c->bad_count > kForeignLines) return;
    const char *sig = sd_bus_message_get_signature(m, 1);
    vell_slog(LOG_WARNING, "cbus[%s]: %s: %s.%s on %s, signature \"%s\", from %s\n",
              c->name.c_str(), what, str_or(sd_bus_message_get_interface(m), "(no interface)"),
              str_or(sd_bus_message_get_member(m), "(no member)"),
              str_or(sd_bus_message_get_path(m), "(no path)"), str_or(sig, ""),
              str_or(sd_bus_message_get_sender(m), "(unknown sender)"));
}

// Makes p the connection's current sender for its life, and puts back the
// sender that was current before (a handler may itself have restored a
// saved one, and handlers nest when one waits for a reply).
class SenderScope
{
  public:
    SenderScope(cbus_conn *c, const PendingPtr &p)
        : c_(c), prev_(c->current), prev_copy_(c->current_from_copy)
    {
        c->current = p;
        c->current_from_copy = false;
        c->dispatching.push_back(p);
        c->depth++;
    }
    ~SenderScope()
    {
        c_->depth--;
        c_->dispatching.pop_back();
        c_->current = prev_;
        c_->current_from_copy = prev_copy_;
    }
    SenderScope(const SenderScope &) = delete;
    SenderScope &operator=(const SenderScope &) = delete;

  private:
    cbus_conn *c_;
    PendingPtr prev_;
    bool prev_copy_;
};

// Reads (subject, payload) of a cbus message; false when unreadable.
bool read_message(sd_bus_message *m, const char **subject, const void **data, unsigned *length)
{
    size_t size = 0;
    if (sd_bus_message_read(m, "s", subject) < 0 ||
        sd_bus_message_read_array(m, 'y', data, &size) < 0)
        return false;
    if (size == 0) *data = nullptr;
    *length = (unsigned)size;
    return true;
}

// True when subject begins with one of the prefixes.
bool starts_with_any(const char *subject, const std::vector<std::string> &prefixes)
{
    for (const std::string &prefix : prefixes)
        if (starts_with(subject, prefix)) return true;
    return false;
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
    unsigned length = 0;
    if (!read_message(m, &subject, &data, &length)) {
        log_foreign(c, "ignored an unreadable cbus signal", m);
        return;
    }
    if (!starts_with_any(subject, c->filters)) return;
    auto p = std::make_shared<Pending>(m, false, subject);
    if (c->on_signal) {
        SenderScope scope(c, p);
        c->on_signal(c, subject, data, length);
    }
    // Client callbacks; the list may grow while they run.
    for (size_t i = 0; i < c->client_cbs.size() && !c->destroy_pending; i++) {
        if (!starts_with(subject, c->client_cbs[i].prefix)) continue;
        ClientCb cb = c->client_cbs[i];
        SenderScope scope(c, p);
        cb.fn(c, cb.user, subject, data, length);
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
    unsigned length = 0;
    if (!read_message(m, &subject, &data, &length)) {
        log_foreign(c, "refused an unreadable cbus request", m);
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Unreadable request");
        return;
    }
    if (!starts_with_any(subject, c->provided)) {
        log_foreign(c, "refused a request for a subject not provided here", m);
        sd_bus_reply_method_errorf(m, kErrNotProvided, "No prefix of \"%s\" is provided here",
                                   subject);
        return;
    }
    auto p = std::make_shared<Pending>(m, true, subject);
    if (c->on_request) {
        SenderScope scope(c, p);
        c->on_request(c, subject, data, length);
    }
    // p goes out of scope: unless answered or saved, NotAnswered is sent.
}

// True when the method call was answered here; false leaves it to sd-bus
// (Peer methods, introspection of other paths).
bool handle_method_call(cbus_conn *c, sd_bus_message *m)
{
    const char *iface = sd_bus_message_get_interface(m);
    const char *member = sd_bus_message_get_member(m);
    const char *path = sd_bus_message_get_path(m);
    if (is(iface, "org.freedesktop.DBus.Peer")) return false; // Ping, GetMachineId
    if (is(iface, "org.freedesktop.DBus.Introspectable") && is(member, "Introspect")) {
        if (!is(path, kPath)) return false; // sd-bus lists the child nodes
        sd_bus_reply_method_return(m, "s", kIntrospection);
        return true;
    }
    if ((!iface || is(iface, kIface)) && is(member, "Request") && is(path, kPath)) {
        handle_request(c, m);
        return true;
    }
    log_foreign(c, "refused an unknown method call", m);
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD,
                               "Only %s.Request on %s is served here", kIface, kPath);
    return true;
}

// The connection is gone for good: logged, then the program's loss handler
// or the end of the program.
void report_loss(cbus_conn *c)
{
    if (c->lost) return;
    c->lost = true;
    vell_slog(LOG_ERR, "cbus[%s]: the connection to the bus was lost%s\n", c->name.c_str(),
              c->on_lost ? "" : "; the program ends");
    if (!c->on_lost) exit(kExitBusLost);
    c->on_lost(c, c->lost_user);
}

} // namespace

Pending::Pending(sd_bus_message *m, bool req, const char *subj)
    : msg(sd_bus_message_ref(m)), request(req), subject(subj)
{
}

Pending::~Pending()
{
    if (request && !answered) {
        sd_bus *bus = sd_bus_message_get_bus(msg);
        if (bus && sd_bus_is_open(bus) > 0)
            sd_bus_reply_method_errorf(msg, kErrNotAnswered,
                                       "The provider did not answer the request %s", subject);
    }
    sd_bus_message_unref(msg);
}

int on_message(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    cbus_conn *c = static_cast<cbus_conn *>(userdata);
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    int handled = 0;
    c->depth++;
    if (type == SD_BUS_MESSAGE_SIGNAL) {
        if (is(sd_bus_message_get_interface(m), kIface)) {
            if (is(sd_bus_message_get_member(m), "Signal") && is(sd_bus_message_get_path(m), kPath))
                handle_signal(c, m);
            else
                log_foreign(c, "ignored an unknown cbus signal", m);
            handled = 1;
        } else if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
            report_loss(c);
        }
    } else if (type == SD_BUS_MESSAGE_METHOD_CALL) {
        handled = handle_method_call(c, m) ? 1 : 0;
    }
    c->depth--;
    if (c->destroy_pending && c->depth == 0) {
        really_destroy(c);
        return 1;
    }
    return handled;
}

} // namespace cbus
