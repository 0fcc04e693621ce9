// The pure name mapping of cbus onto D-Bus; cbus_names.h states it.
#include "cbus_names.h"

#include <string.h>

#include <systemd/sd-bus.h>

#include "cbus.h"
#include "kes_hex.h"

namespace cbus
{

const char kPath[] = "/org/vorn/Cbus";
const char kIface[] = "org.vorn.Cbus";
const char kPrefixNs[] = "org.vorn.Cbus.Prefix";
const char kErrNotAnswered[] = "org.vorn.Cbus.Error.NotAnswered";
const char kErrNotProvided[] = "org.vorn.Cbus.Error.NotProvided";

namespace
{

const char kConnNs[] = "org.vorn.Cbus.Conn";
const size_t kMaxBusName = 255;
// The largest result code a service answers with is this far below zero;
// every failure value of the platform lies further out.
const int kServiceCodes = 13;

bool name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A namespace dbus-daemon accepts for arg0namespace: elements of
// [A-Za-z0-9_-], none empty, none beginning with a digit.
bool valid_namespace(const std::string &ns)
{
    if (ns.empty() || ns.size() > kMaxBusName) return false;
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

bool is(const char *name, const char *expected)
{
    return name && strcmp(name, expected) == 0;
}

} // namespace

bool starts_with(const char *text, const std::string &prefix)
{
    return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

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
    if (name.size() > kMaxBusName) return std::string();
    return name;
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
                int byte = kes::hex_byte(p + 1);
                if (byte == kes::kNotHex) return false;
                out += (char)byte;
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

std::string conn_to_name(const std::string &conn)
{
    std::string name = kConnNs;
    name += "._";
    for (unsigned char c : conn)
        name += c == '.' ? std::string("._")
                         : std::string(1, (name_char(c) || c == '-') ? (char)c : '_');
    if (name.size() > kMaxBusName) name.resize(kMaxBusName);
    if (name.back() == '.') name.pop_back();
    return name;
}

std::string signal_match_rule(const std::string &prefix)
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

std::string provider_watch_rule()
{
    std::string rule = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                       "DBus',member='NameOwnerChanged',arg0namespace='";
    rule += kPrefixNs;
    rule += "'";
    return rule;
}

int call_failure(int r, const char *error_name, const char *error_message, bool connected)
{
    if (is(error_name, kErrNotAnswered)) return CBUS_ERR_NOT_ANSWERED;
    if (is(error_name, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        is(error_name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) || is(error_name, kErrNotProvided))
        return CBUS_ERR_NO_PROVIDER;
    // The daemon's word that the provider left without answering.
    if (is(error_name, SD_BUS_ERROR_NO_REPLY) && error_message &&
        strstr(error_message, "disconnected"))
        return CBUS_ERR_PROVIDER_GONE;
    if (!connected) return CBUS_ERR_NOT_CONNECTED;
    if (is(error_name, SD_BUS_ERROR_NO_REPLY) || is(error_name, SD_BUS_ERROR_TIMEOUT))
        return CBUS_ERR_TIMEOUT;
    if (is(error_name, SD_BUS_ERROR_ACCESS_DENIED)) return CBUS_ERR_REFUSED;
    if (error_name && *error_name) return CBUS_ERR_ERROR_REPLY;
    // No error reply: a failure of this program's side of the bus.
    switch (r) {
    case -ETIMEDOUT:
        return CBUS_ERR_TIMEOUT;
    case -ENOTCONN:
    case -ECONNRESET:
    case -EPIPE:
        return CBUS_ERR_NOT_CONNECTED;
    case -EINVAL:
        return CBUS_ERR_INVALID;
    case -ENOMEM:
    case -ENOBUFS:
        return CBUS_ERR_NO_BUFFER;
    default:
        return r < -kServiceCodes ? r : CBUS_ERR_NO_BUFFER;
    }
}

} // namespace cbus
