// The cbus names on D-Bus: the object, interface and error names, the bus
// name of the provider of a subject prefix and back, the cosmetic name of a
// connection, the match rules of signal filters and of the provider watch,
// and the failure value of a D-Bus error. Pure functions: no bus, no state.
#ifndef VORN_CBUS_NAMES_H
#define VORN_CBUS_NAMES_H

#include <string>

namespace cbus
{

extern const char kPath[];           // "/org/vorn/Cbus"
extern const char kIface[];          // "org.vorn.Cbus"
extern const char kPrefixNs[];       // "org.vorn.Cbus.Prefix"
extern const char kErrNotAnswered[]; // a request its provider's handler left alone
extern const char kErrNotProvided[]; // a request for a prefix not provided there

// True when text begins with prefix (byte-wise).
bool starts_with(const char *text, const std::string &prefix);

// "org.vorn.Cbus.Prefix" + "._part" per '.'-separated part of prefix, every
// byte outside [A-Za-z0-9_] written "-xx" (lower-case hex): "kes_config." is
// org.vorn.Cbus.Prefix._kes_config._. Empty when the name would exceed the
// 255 characters of a D-Bus name.
std::string prefix_to_name(const std::string &prefix);
// The prefix a provider name stands for. False for any name that is not the
// one spelling prefix_to_name gives (the bus policy names those spellings).
bool name_to_prefix(const char *name, std::string *prefix);
// org.vorn.Cbus.Conn._<name>, invalid characters written '_' (cosmetic).
std::string conn_to_name(const std::string &name);

// The daemon match rule of a signal filter for prefix: all cbus signals,
// narrowed with arg0namespace to the part of the prefix before its last '.'
// when that part is a valid namespace. The exact prefix test is the
// receiver's.
std::string signal_match_rule(const std::string &prefix);
// The match rule of the daemon's NameOwnerChanged signals of provider names.
std::string provider_watch_rule();

// The failure value (enum cbus_result of cbus.h) of a failed D-Bus call: r
// is the call's negative result, error_name and error_message those of its
// error (null when there was no error reply), connected whether the own
// connection is still open afterwards.
int call_failure(int r, const char *error_name, const char *error_message, bool connected);

} // namespace cbus

#endif
