// The access rules: reading a rules file and the decision for a caller and a
// name. User and group names are those every system has (root, nobody,
// nogroup); the other callers are given by number.
#include "config_access.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

AccessRules parse_ok(const std::string &text)
{
    AccessRules rules;
    std::string error;
    EXPECT_TRUE(config_access_parse(text.data(), text.size(), &rules, &error)) << error;
    return rules;
}

// A caller: its uid and its groups, the primary one among them.
struct Caller {
    uid_t uid;
    std::vector<gid_t> gids;
};

struct Decision {
    Caller caller;
    const char *name;
    AccessLevel expected;
};

void expect_decisions(const AccessRules &rules, const std::vector<Decision> &cases)
{
    for (const Decision &d : cases) {
        EXPECT_EQ(config_access_level_name(config_access_level(
                      rules, d.caller.uid, d.caller.gids.data(), d.caller.gids.size(), d.name)),
                  std::string(config_access_level_name(d.expected)))
            << "uid " << d.caller.uid << " name " << d.name;
    }
}

constexpr gid_t kAdminGid = 4100;
constexpr uid_t kWebUid = 4200;
const Caller kRoot{0, {0}};
const Caller kAdmin{4101, {4101, kAdminGid}};
const Caller kWeb{kWebUid, {kWebUid}};
const Caller kGuest{4300, {4300}};

// The shipped example, with the admin group and the web user by number.
const char kExample[] = "# who              access  names\n"
                        "*                  read    kescfg.\n"
                        "gid:4100           write   kescfg.\n"
                        "uid:0              write   kescfg.\n"
                        "uid:4200           none    kescfg.secret.\n";

TEST(AccessRules, ExampleFile)
{
    AccessRules rules = parse_ok(kExample);
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[3].line, 5u);
    expect_decisions(rules, {
                                {kRoot, "kescfg.wifi.ssid", AccessLevel::Write},
                                {kRoot, "kescfg.secret.wifi_psk", AccessLevel::Write},
                                {kAdmin, "kescfg.wifi.ssid", AccessLevel::Write},
                                {kAdmin, "kescfg.secret.wifi_psk", AccessLevel::Write},
                                {kGuest, "kescfg.wifi.ssid", AccessLevel::Read},
                                {kGuest, "kescfg.secret.wifi_psk", AccessLevel::Read},
                                {kWeb, "kescfg.wifi.ssid", AccessLevel::Read},
                                {kWeb, "kescfg.secret.wifi_psk", AccessLevel::None},
                                // The prefix is a prefix of the text, not of
                                // name parts.
                                {kWeb, "kescfg.secretive", AccessLevel::Read},
                                {kWeb, "kescfg.secret.", AccessLevel::None},
                                // Names no rule covers.
                                {kRoot, "maincfg.password", AccessLevel::None},
                                {kGuest, "kescfg", AccessLevel::None},
                                {kGuest, "", AccessLevel::None},
                            });
    EXPECT_TRUE(config_access_allowed(rules, kAdmin.uid, kAdmin.gids.data(), kAdmin.gids.size(),
                                      "kescfg.a", AccessLevel::Read));
    EXPECT_TRUE(config_access_allowed(rules, kAdmin.uid, kAdmin.gids.data(), kAdmin.gids.size(),
                                      "kescfg.a", AccessLevel::Write));
    EXPECT_TRUE(config_access_allowed(rules, kGuest.uid, kGuest.gids.data(), kGuest.gids.size(),
                                      "kescfg.a", AccessLevel::Read));
    EXPECT_FALSE(config_access_allowed(rules, kGuest.uid, kGuest.gids.data(), kGuest.gids.size(),
                                       "kescfg.a", AccessLevel::Write));
    EXPECT_TRUE(config_access_allowed(rules, kGuest.uid, kGuest.gids.data(), kGuest.gids.size(),
                                      "other", AccessLevel::None));
}

// The longest prefix decides, whoever its rule names, and whatever the order
// of the lines; a wider rule of a shorter prefix does not reach past it.
TEST(AccessRules, LongestPrefixWins)
{
    AccessRules rules = parse_ok("uid:4200 write kescfg.\n"
                                 "*        write kescfg.net.\n"
                                 "*        none  kescfg.net.lan.\n"
                                 "uid:4200 read  kescfg.net.lan.addr\n"
                                 "*        read  *\n");
    expect_decisions(rules, {
                                {kWeb, "kescfg.time", AccessLevel::Write},
                                {kWeb, "kescfg.net.wan", AccessLevel::Write},
                                {kWeb, "kescfg.net.lan.mask", AccessLevel::None},
                                {kWeb, "kescfg.net.lan.addr", AccessLevel::Read},
                                {kGuest, "kescfg.time", AccessLevel::Read},
                                {kGuest, "kescfg.net.wan", AccessLevel::Write},
                                {kGuest, "kescfg.net.lan.addr", AccessLevel::None},
                                {kGuest, "elsewhere", AccessLevel::Read},
                                {kWeb, "", AccessLevel::Read},
                            });
}

// Of one prefix: user over group over everyone, in every order of the lines,
// whether the user rule is wider or narrower.
TEST(AccessRules, UserOverGroupOverEveryone)
{
    const char *orders[] = {
        "uid:4101 none kescfg.\ngid:4100 write kescfg.\n* read kescfg.\n",
        "* read kescfg.\ngid:4100 write kescfg.\nuid:4101 none kescfg.\n",
        "gid:4100 write kescfg.\n* read kescfg.\nuid:4101 none kescfg.\n",
    };
    const Caller other{4102, {4102, kAdminGid}};
    for (const char *text : orders) {
        SCOPED_TRACE(text);
        expect_decisions(parse_ok(text), {
                                             {kAdmin, "kescfg.a", AccessLevel::None},
                                             {other, "kescfg.a", AccessLevel::Write},
                                             {kGuest, "kescfg.a", AccessLevel::Read},
                                         });
    }
    expect_decisions(parse_ok("gid:4100 none kescfg.\n* write kescfg.\nuid:4101 write kescfg.\n"),
                     {
                         {kAdmin, "kescfg.a", AccessLevel::Write},
                         {Caller{4102, {kAdminGid}}, "kescfg.a", AccessLevel::None},
                         {kGuest, "kescfg.a", AccessLevel::Write},
                     });
    // A supplementary group counts as the primary one does; of two of the
    // caller's groups for one prefix the wider access holds.
    AccessRules groups = parse_ok("gid:4100 read kescfg.\ngid:4110 write kescfg.\n"
                                  "gid:4120 none kescfg.\n");
    expect_decisions(groups, {
                                 {Caller{5000, {5000, 4120, 4100}}, "kescfg.a", AccessLevel::Read},
                                 {Caller{5000, {4110, 4120, 4100}}, "kescfg.a", AccessLevel::Write},
                                 {Caller{5000, {4120}}, "kescfg.a", AccessLevel::None},
                                 {Caller{5000, {}}, "kescfg.a", AccessLevel::None},
                             });
}

TEST(AccessRules, NoRulesGiveNone)
{
    AccessRules rules = parse_ok("# nothing but comments\n\n   \t\n");
    EXPECT_TRUE(rules.empty());
    expect_decisions(rules, {{kRoot, "kescfg.a", AccessLevel::None}});
    // Rules for others only.
    expect_decisions(parse_ok("uid:1 write *\ngid:2 write *\n"),
                     {{kGuest, "kescfg.a", AccessLevel::None}});
}

// The forms of a line that are read, and the names that are resolved.
TEST(AccessRules, LineForms)
{
    AccessRules rules = parse_ok("user:root write kescfg.   # trailing comment\n"
                                 "\t group:nogroup\tread\t*\r\n"
                                 "user:nobody none kescfg.secret.#no blank before it\n"
                                 "gid:0 none *"); // no newline at the end
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].who, AccessRule::Who::User);
    EXPECT_EQ(rules[0].id, 0u);
    EXPECT_EQ(rules[0].prefix, "kescfg.");
    EXPECT_EQ(rules[1].who, AccessRule::Who::Group);
    EXPECT_EQ(rules[1].id, 65534u);
    EXPECT_EQ(rules[1].prefix, "");
    EXPECT_EQ(rules[1].line, 2u);
    EXPECT_EQ(rules[2].id, 65534u);
    EXPECT_EQ(rules[2].prefix, "kescfg.secret.");
    EXPECT_EQ(rules[3].line, 4u);
    expect_decisions(rules, {
                                {Caller{65534, {65534}}, "kescfg.secret.k", AccessLevel::None},
                                {Caller{65534, {65534}}, "kescfg.k", AccessLevel::Read},
                                {Caller{7, {0}}, "kescfg.k", AccessLevel::None},
                            });
}

// A malformed file is refused whole, with the first line it could not read.
TEST(AccessRules, MalformedLines)
{
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"* read\n", "line 1: expected who, access and names, found 2 fields"},
        {"# ok\n* read kescfg. extra\n", "line 2: expected who, access and names, found 4 fields"},
        {"\n\nwrite\n", "line 3: expected who, access and names, found 1 field"},
        {"* rw kescfg.\n", "line 1: unknown access 'rw'"},
        {"* Read kescfg.\n", "line 1: unknown access 'Read'"},
        {"everyone read kescfg.\n", "line 1: unknown who 'everyone'"},
        {"usr:root read kescfg.\n", "line 1: unknown who 'usr:root'"},
        {"user:no-such-user-here read kescfg.\n", "line 1: unknown user 'no-such-user-here'"},
        {"user: read kescfg.\n", "line 1: unknown user ''"},
        {"group:no-such-group-here write kescfg.\n", "line 1: unknown group 'no-such-group-here'"},
        {"uid:-1 read kescfg.\n", "line 1: no uid '-1'"},
        {"uid:4294967295 read kescfg.\n", "line 1: no uid '4294967295'"},
        {"uid:99999999999 read kescfg.\n", "line 1: no uid '99999999999'"},
        {"gid:12a read kescfg.\n", "line 1: no gid '12a'"},
        {"gid: read kescfg.\n", "line 1: no gid ''"},
        {"* read kescfg.\nuid:0 write kescfg.\n* none kescfg.\n",
         "line 3: same caller and names as line 1"},
        {"user:root read *\nuid:0 write *\n", "line 2: same caller and names as line 1"},
        {std::string("* read kescfg.\n* read kes\0cfg.\n", 32), "line 2: zero byte"},
    };
    for (const auto &c : cases) {
        AccessRules rules = parse_ok("* write *\n");
        std::string error;
        EXPECT_FALSE(config_access_parse(c.text.data(), c.text.size(), &rules, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // What was there before stays.
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].access, AccessLevel::Write);
    }
}

TEST(AccessRules, LoadFile)
{
    testsupport::TempDir dir;
    AccessRules rules = parse_ok("* write *\n");
    std::string error;

    EXPECT_EQ(config_access_load(dir.file("missing.conf").c_str(), &rules, &error), -ENOENT);
    ASSERT_EQ(rules.size(), 1u);

    testsupport::write_file(dir.file("bad.conf"), "* read kescfg.\n* readonly kescfg.\n");
    EXPECT_EQ(config_access_load(dir.file("bad.conf").c_str(), &rules, &error), -EINVAL);
    EXPECT_EQ(error, "line 2: unknown access 'readonly'");
    ASSERT_EQ(rules.size(), 1u);

    testsupport::write_file(dir.file("long.conf"), std::string(kAccessFileMax + 1, '#'));
    EXPECT_EQ(config_access_load(dir.file("long.conf").c_str(), &rules, &error), -EINVAL);
    ASSERT_EQ(rules.size(), 1u);

    // A folder in place of the file is a read failure, not a missing file.
    EXPECT_EQ(config_access_load(dir.path().c_str(), &rules, &error), -EISDIR);
    ASSERT_EQ(rules.size(), 1u);

    // A FIFO (or any file that is not a regular one) is refused at once: an
    // open that waited for a writer would hold the server for good.
    ASSERT_EQ(mkfifo(dir.file("fifo.conf").c_str(), 0600), 0);
    EXPECT_EQ(config_access_load(dir.file("fifo.conf").c_str(), &rules, &error), -EINVAL);
    EXPECT_EQ(error, "not a regular file");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(config_access_load("/dev/null", &rules, &error), -EINVAL);
    ASSERT_EQ(rules.size(), 1u);

    testsupport::write_file(dir.file("access.conf"), kExample);
    ASSERT_EQ(config_access_load(dir.file("access.conf").c_str(), &rules, &error), 0) << error;
    expect_decisions(rules, {{kWeb, "kescfg.secret.k", AccessLevel::None},
                             {kGuest, "kescfg.k", AccessLevel::Read}});

    // A file of exactly the limit is read.
    testsupport::write_file(dir.file("full.conf"),
                            std::string(kAccessFileMax - 10, '#') + "\n* read *\n");
    ASSERT_EQ(config_access_load(dir.file("full.conf").c_str(), &rules, &error), 0) << error;
    ASSERT_EQ(rules.size(), 1u);
}

// What a caller may do to a whole subtree: the lowest level of any name that
// begins with the prefix, a longer rule of any kind inside it included.
TEST(AccessRules, LowestBelowAPrefix)
{
    AccessRules rules = parse_ok(std::string(kExample) + "gid:4100 read kescfg.net.fixed.\n"
                                                         "uid:0 none kescfg.net.fixed.boot\n");
    struct Case {
        Caller caller;
        const char *prefix;
        AccessLevel expected;
    };
    const Case cases[] = {
        {kRoot, "kescfg.", AccessLevel::None},         // its own none rule deep inside
        {kRoot, "kescfg.secret.", AccessLevel::Write}, // the web user's rule is not root's
        {kRoot, "kescfg.net.fixed.b", AccessLevel::None},
        {kAdmin, "kescfg.", AccessLevel::Read},
        {kAdmin, "kescfg.net.", AccessLevel::Read},
        {kAdmin, "kescfg.net.w", AccessLevel::Write}, // no rule begins with it
        {kAdmin, "kescfg.net.fixed.boot", AccessLevel::Read},
        {kWeb, "kescfg.", AccessLevel::None},
        {kWeb, "kescfg.secret", AccessLevel::None}, // the subtree reaches kescfg.secret.
        {kWeb, "kescfg.net.", AccessLevel::Read},
        {kGuest, "kescfg.", AccessLevel::Read},
        {kGuest, "", AccessLevel::None}, // names outside kescfg. are nobody's
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(
            config_access_level_name(config_access_lowest(rules, c.caller.uid, c.caller.gids.data(),
                                                          c.caller.gids.size(), c.prefix)),
            config_access_level_name(c.expected))
            << "uid " << c.caller.uid << " prefix \"" << c.prefix << "\"";
    }
}

// The level every caller has: the "*" rule that decides, lowered by any user
// or group rule that could decide for someone instead.
TEST(AccessRules, WhatEveryoneMay)
{
    AccessRules rules = parse_ok(std::string(kExample) + "* write kescfg.open.\n"
                                                         "gid:4100 read kescfg.open.\n"
                                                         "* read kescfg.secret.public.\n"
                                                         "uid:4200 read kescfg.pub\n");
    struct Case {
        const char *name;
        AccessLevel expected;
    };
    const Case cases[] = {
        {"kescfg.net.mode", AccessLevel::Read},
        {"kescfg.secret.k", AccessLevel::None},
        // A longer "*" rule decides over the web user's shorter none rule.
        {"kescfg.secret.public.k", AccessLevel::Read},
        // The group's read rule of the same prefix decides for its members.
        {"kescfg.open.x", AccessLevel::Read},
        {"kescfg.pub", AccessLevel::Read},
        {"other.x", AccessLevel::None}, // no "*" rule covers it
    };
    for (const Case &c : cases)
        EXPECT_STREQ(config_access_level_name(config_access_everyone(rules, c.name)),
                     config_access_level_name(c.expected))
            << c.name;
    EXPECT_STREQ(config_access_level_name(config_access_everyone(parse_ok("* write *\n"), "x")),
                 "write");
    EXPECT_STREQ(config_access_level_name(config_access_everyone(parse_ok("uid:0 write *\n"), "x")),
                 "none");
}

} // namespace
