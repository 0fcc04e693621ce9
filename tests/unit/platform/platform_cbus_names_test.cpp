// The pure mapping of cbus onto D-Bus: provider names and back, signal match
// rules, and the failure values of D-Bus errors.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "cbus.h"
#include "cbus_names.h"

namespace
{

// Checks pure functions of the cbus library against fixed tables, so no bus daemon is needed. A
// provided prefix is turned into a bus name and decoded back, and decoding must refuse spellings
// the encoder does not produce. A subscription prefix becomes a D-Bus match rule, and the outcome
// of a failed call becomes one cbus failure value. The cases share no state, and each failed check
// prints the input that caused it.
TEST(CbusNames, ProviderNamesAndBack)
{
    struct Case {
        std::string prefix;
        const char *name;
    };
    // Each '.' starts a new part and each part begins with '_', so empty parts and the empty
    // prefix still give valid bus names. Other special bytes become '-' and two lower-case hex
    // digits. '-' is escaped too ("a-b" gives "_a-2db"), or decoding would be ambiguous.
    const Case cases[] = {
        {"kes_config.", "org.vorn.Cbus.Prefix._kes_config._"},
        {"", "org.vorn.Cbus.Prefix._"},
        {"net_sms.received", "org.vorn.Cbus.Prefix._net_sms._received"},
        {"a-b c/", "org.vorn.Cbus.Prefix._a-2db-20c-2f"},
        {"x..y", "org.vorn.Cbus.Prefix._x._._y"},
        {std::string("\xff\x01", 2), "org.vorn.Cbus.Prefix._-ff-01"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cbus::prefix_to_name(c.prefix), c.name) << c.prefix;
        std::string back;
        // Success is told by the return value, since an empty decoded prefix is a valid result:
        // the lone "_" stands for it.
        EXPECT_TRUE(cbus::name_to_prefix(c.name, &back)) << c.name;
        EXPECT_EQ(back, c.prefix) << c.name;
    }
    // 255 characters is the longest bus name.
    std::string room(255 - std::string("org.vorn.Cbus.Prefix._").size(), 'p');
    // The fixed part has 22 characters, which leaves 233 for the prefix. One more gives "", which
    // cannot be mistaken for a name because even the empty prefix encodes to a non-empty one.
    EXPECT_EQ(cbus::prefix_to_name(room).size(), 255u);
    EXPECT_EQ(cbus::prefix_to_name(room + "p"), "");
}

TEST(CbusNames, OnlyTheOneSpellingOfAPrefixIsAProvider)
{
    // The bus keeps owners by name, so a second accepted spelling would let two programs own the
    // same prefix. "-5f" is '_', which the encoder leaves plain.
    for (const char *name : {
             "org.vorn.Cbus.Prefix._kes-5fconfig._", // escaped plain character
             "org.vorn.Cbus.Prefix._kes_config-2e",  // escaped dot
             "org.vorn.Cbus.Prefix._-6bes_config._", // upper-case escape of a letter
             "org.vorn.Cbus.Prefix._a-2D",           // upper-case hex
             "org.vorn.Cbus.Prefix._a-2",            // cut escape
             "org.vorn.Cbus.Prefix.kes",             // part without '_'
             "org.vorn.Cbus.Prefix",                 // no part
             "org.vorn.Cbus.PrefixX._a",             // another namespace
             "org.vorn.Cbus.Conn._kescfg_cli",
         }) {
        std::string prefix;
        EXPECT_FALSE(cbus::name_to_prefix(name, &prefix)) << name;
    }
}

TEST(CbusNames, SignalMatchRulesNarrowToAValidNamespace)
{
    const std::string all =
        "type='signal',interface='org.vorn.Cbus',member='Signal',path='/org/vorn/Cbus'";
    struct Case {
        const char *prefix;
        std::string rule;
    };
    // The namespace is cut at the last '.', because D-Bus matches it by whole elements while a
    // cbus prefix may end inside one: 'net_sms.received' as namespace would miss
    // "net_sms.receivedx". The rule can therefore pass more than the prefix asks for, here
    // "net_sms.sent" too.
    const Case cases[] = {
        {"kes_config.change.", all + ",arg0namespace='kes_config.change'"},
        {"net_sms.received", all + ",arg0namespace='net_sms'"},
        {"cfg", all},      // no '.': every cbus signal
        {".x", all},       // empty namespace
        {"9lives.x", all}, // element beginning with a digit
        {"a..b.", all},    // empty element
        {"a b.c", all},    // character outside a namespace
        {"a-b.c", all + ",arg0namespace='a-b'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cbus::signal_match_rule(c.prefix), c.rule) << c.prefix;
}

TEST(CbusNames, FailureValuesOfDBusErrors)
{
    struct Case {
        int r;
        const char *name;
        const char *message;
        bool connected;
        int expected;
    };
    // An error name outweighs the errno: -EACCES is a refusal with AccessDenied but a plain error
    // reply with Failed. NoReply alone needs its message, to tell a provider that left from a
    // time-out. A lost connection outweighs even the name. With no name the errno decides, and one
    // without a mapping, such as -ELOOP, passes through.
    const Case cases[] = {
        {-EIO, "org.vorn.Cbus.Error.NotAnswered", "x", true, CBUS_ERR_NOT_ANSWERED},
        {-EHOSTUNREACH, "org.freedesktop.DBus.Error.ServiceUnknown", "x", true,
         CBUS_ERR_NO_PROVIDER},
        {-ENXIO, "org.freedesktop.DBus.Error.NameHasNoOwner", "x", true, CBUS_ERR_NO_PROVIDER},
        {-EIO, "org.vorn.Cbus.Error.NotProvided", "x", true, CBUS_ERR_NO_PROVIDER},
        {-ETIMEDOUT, "org.freedesktop.DBus.Error.NoReply",
         "Message recipient disconnected from message bus without replying", true,
         CBUS_ERR_PROVIDER_GONE},
        {-ETIMEDOUT, "org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", true,
         CBUS_ERR_TIMEOUT},
        {-ETIMEDOUT, "org.freedesktop.DBus.Error.Timeout", "x", true, CBUS_ERR_TIMEOUT},
        {-EACCES, "org.freedesktop.DBus.Error.AccessDenied", "x", true, CBUS_ERR_REFUSED},
        {-EACCES, "org.freedesktop.DBus.Error.Failed", "x", true, CBUS_ERR_ERROR_REPLY},
        {-EIO, "com.example.Odd", "x", true, CBUS_ERR_ERROR_REPLY},
        {-ENOBUFS, "org.freedesktop.DBus.Error.LimitsExceeded", "x", true, CBUS_ERR_ERROR_REPLY},
        // Without an error reply: this program's side.
        {-ECONNRESET, nullptr, nullptr, false, CBUS_ERR_NOT_CONNECTED},
        {-ENOTCONN, nullptr, nullptr, false, CBUS_ERR_NOT_CONNECTED},
        {-EIO, "org.freedesktop.DBus.Error.NoReply", "Connection terminated", false,
         CBUS_ERR_NOT_CONNECTED},
        {-ETIMEDOUT, nullptr, nullptr, true, CBUS_ERR_TIMEOUT},
        {-EINVAL, nullptr, nullptr, true, CBUS_ERR_INVALID},
        {-ENOMEM, nullptr, nullptr, true, CBUS_ERR_NO_BUFFER},
        {-ENOENT, nullptr, nullptr, true, CBUS_ERR_NO_BUFFER},
        {-ELOOP, nullptr, nullptr, true, -ELOOP},
    };
    for (const Case &c : cases) {
        int got = cbus::call_failure(c.r, c.name, c.message, c.connected);
        // The name is null in cases without an error reply, and a null char pointer must not be
        // streamed.
        EXPECT_EQ(got, c.expected) << (c.name ? c.name : "") << " " << c.r;
        // Never a result code a service answers with.
        EXPECT_LT(got, -13) << (c.name ? c.name : "") << " " << c.r;
    }
}

} // namespace
