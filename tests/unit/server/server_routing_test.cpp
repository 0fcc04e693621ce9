// Name routing: which names reach the database, with which record path, and
// what the API answers for names of no database.
#include "server_fixtures.h"

#include "config_proto.h"
#include "config_server.h"

#include <gtest/gtest.h>

namespace
{

using serverfix::FakeDatabase;

// Checks how a full name splits into database part and record path, and that the public calls
// carry that path to the installed database. Each Routing test installs a FakeDatabase of its own,
// which logs the calls it gets and returns a settable answer. The installed database is state
// shared by the whole program, so the fixture puts the earlier one back. The death tests at the
// end need no database: they hand bus handlers a foreign subject and expect the process to exit.
class Routing : public testing::Test
{
  protected:
    void SetUp() override { saved_ = config_server_use_database(&db_); }
    // Needed because db_ dies with the fixture; left installed, it would be a dangling pointer for
    // whatever test runs next.
    void TearDown() override { config_server_use_database(saved_); }

    FakeDatabase db_{"kescfg"};
    ConfigDatabase *saved_ = nullptr;
};

// An absent path and an empty one are different results: "kescfg" has no dot and gives null, while
// "kescfg." has one and gives "".
struct RouteCase {
    const char *name;
    bool reaches;
    const char *path; // null: absent record path
};

// The database part must match as a whole and in the same case: neither the longer kescfgx nor the
// shorter kesc reaches kescfg.
const RouteCase kRoutes[] = {
    {"kescfg.a.b", true, "a.b"},
    {"kescfg", true, nullptr},
    {"kescfg.", true, ""},
    {"kescfg.net.mode", true, "net.mode"},
    {"other.x", false, nullptr},
    {".x", false, nullptr},
    {"", false, nullptr},
    {"KESCFG.x", false, nullptr},
    {"kescfgx.a", false, nullptr},
    {"kesc.a", false, nullptr},
    // Only 16 characters of the database part are compared.
    {"kescfgkescfgkescfg.a", false, nullptr},
    {"kescfg0123456789abc.a", false, nullptr},
};

TEST_F(Routing, EveryOperationReachesTheDatabaseWithTheRecordPath)
{
    for (const RouteCase &c : kRoutes) {
        SCOPED_TRACE(c.name);
        // One database serves all the cases, so its log must be emptied for the count of six below
        // to hold.
        db_.calls.clear();
        char buf[16];
        // len starts at 99 so that the check for 0 further down shows the call really wrote it.
        unsigned len = 99, type = KES_CONFIG_TYPE_STRING, status = 0;
        int expected = c.reaches ? KES_CONFIG_OK : KES_CONFIG_ERR_NO_DATABASE;

        EXPECT_EQ(kes_config_read_typed(c.name, buf, sizeof buf, &len, &type), expected);
        EXPECT_EQ(kes_config_write_typed(c.name, "x", 1, KES_CONFIG_TYPE_STRING), expected);
        EXPECT_EQ(kes_config_status(c.name, &status), expected);
        EXPECT_EQ(kes_config_deletem(c.name), expected);
        EXPECT_EQ(kes_config_readm_cb(c.name, nullptr, nullptr), expected);
        EXPECT_EQ(kes_config_sync(c.name), expected);

        if (!c.reaches) {
            EXPECT_TRUE(db_.calls.empty());
            EXPECT_EQ(len, 0u) << "the delivered length is 0 for a name of no database";
            EXPECT_EQ(config_name_to_db(c.name), nullptr);
            continue;
        }
        EXPECT_EQ(config_name_to_db(c.name), &db_);
        ASSERT_EQ(db_.calls.size(), 6u);
        // Same order as the six calls above; the two lists must be changed together.
        const char *ops[] = {"read", "write", "status", "delm", "readm", "sync"};
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(db_.calls[i].op, ops[i]);
            if (db_.calls[i].op == "sync") continue; // sync gets no record path
            EXPECT_EQ(db_.calls[i].hasPath, c.path != nullptr) << ops[i];
            if (c.path) {
                EXPECT_EQ(db_.calls[i].path, c.path) << ops[i];
            }
        }
    }
}

TEST_F(Routing, RecordPathPointsIntoTheCallersName)
{
    const char name[] = "kescfg.a.b";
    // "kescfg." is 7 characters long, so the path starts at offset 7. EXPECT_EQ compares the
    // addresses of char pointers, not their text, which shows that nothing is copied and the
    // result lives only as long as the name.
    EXPECT_EQ(config_name_to_rec(name), name + 7);
    EXPECT_EQ(config_name_to_rec("kescfg"), nullptr);
    const char empty[] = "kescfg.";
    // An empty path is the address of the terminating zero, not null.
    EXPECT_EQ(config_name_to_rec(empty), empty + 7);
}

// The bus side's checks of full names: the record path decides, whatever the
// database part; a name without one passes (the database answers it).
TEST_F(Routing, NameChecksJudgeTheRecordPath)
{
    const int ok = KES_CONFIG_OK, bad = KES_CONFIG_ERR_BAD_NAME;
    // The three columns differ in what may end a path. A scope may be empty or end in one dot, as
    // in "kescfg.net.", where a name or pattern may not; ".*" passes only as a pattern. Two dots
    // in a row before more text, a slash or a control character fail in all three.
    struct Case {
        const char *name;
        int asName, asPattern, asScope;
    } cases[] = {
        {"kescfg", ok, ok, ok},        {"", ok, ok, ok},
        {"kescfg.a.b", ok, ok, ok},    {"kescfg.", bad, bad, ok},
        {"kescfg.net.", bad, bad, ok}, {"kescfg.net..", bad, bad, bad},
        {"kescfg..a", bad, bad, bad},  {"other..a", bad, bad, bad},
        {"kescfg.a/b", bad, bad, bad}, {"kescfg.a\rb", bad, bad, bad},
        {"kescfg..*", bad, ok, bad},   {"kescfg.net.*", ok, ok, ok},
        {"kescfg...*", bad, bad, bad}, {"kescfg./net.*", bad, bad, bad},
    };
    for (const Case &c : cases) {
        // PrintToString escapes the carriage return in one of the names, which keeps the trace
        // readable.
        SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
        EXPECT_EQ(config_name_check(c.name), c.asName);
        EXPECT_EQ(config_pattern_check(c.name), c.asPattern);
        EXPECT_EQ(config_scope_check(c.name), c.asScope);
    }
}

TEST_F(Routing, DatabaseResultsComeBackUnchangedButSyncAnswersZero)
{
    db_.answer = KES_CONFIG_ERR_NO_VALUE;
    char buf[8];
    unsigned len = 7, type = KES_CONFIG_TYPE_INT, status = 0;
    EXPECT_EQ(kes_config_read_typed("kescfg.a", buf, sizeof buf, &len, &type),
              KES_CONFIG_ERR_NO_VALUE);
    // The length is set to 0 when the database itself fails too, not only when no database is
    // found.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kes_config_write_typed("kescfg.a", "x", 1, 2), KES_CONFIG_ERR_NO_VALUE);
    EXPECT_EQ(kes_config_status("kescfg.a", &status), KES_CONFIG_ERR_NO_VALUE);
    // Sync drops the database's answer, here still the error set above, and reports OK. Only a
    // name that finds no database makes it fail.
    EXPECT_EQ(kes_config_sync("kescfg.anything"), KES_CONFIG_OK);
    EXPECT_EQ(kes_config_sync("nodb"), KES_CONFIG_ERR_NO_DATABASE);
}

// The seam: the database installed is the one every name reaches, the one
// before is handed back, and without one every name answers -2.
TEST_F(Routing, TheInstalledDatabaseIsTheOneRoutedTo)
{
    FakeDatabase other("kescfg");
    EXPECT_EQ(config_server_use_database(&other), &db_);
    EXPECT_EQ(config_server_database(), &other);
    EXPECT_EQ(kes_config_write_typed("kescfg.a", "x", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_OK);
    EXPECT_TRUE(db_.calls.empty());
    ASSERT_EQ(other.calls.size(), 1u);

    // Null takes the database out. It also means that other, a local, is no longer installed when
    // it goes out of scope.
    EXPECT_EQ(config_server_use_database(nullptr), &other);
    char buf[8];
    unsigned len = 3, type = KES_CONFIG_TYPE_ANY, status = 0;
    EXPECT_EQ(kes_config_read_typed("kescfg.a", buf, sizeof buf, &len, &type),
              KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kes_config_status("kescfg.a", &status), KES_CONFIG_ERR_NO_DATABASE);
    // Factory reset takes no name, yet still needs an installed database.
    EXPECT_EQ(kes_config_factory_reset(), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(config_name_to_db("kescfg.a"), nullptr);
    // Still the one write from before: none of the calls made after the removal got through.
    EXPECT_EQ(other.calls.size(), 1u);
    config_server_use_database(&db_);
}

// The handlers are given only subjects under the prefix they provide and
// filter; anything else is a broken invariant of the bus layer.
TEST(BusDispatchDeathTest, SubjectsWithoutThePrefixEndTheProgram)
{
    // In the fast style the child is forked and runs the statement at once, without starting the
    // test program afresh. The exit happens in that child, so the parent carries on with the next
    // check.
    testing::FLAGS_gtest_death_test_style = "fast";
    // The pattern is matched against the child's stderr and covers the whole message, number
    // included, so a change to the assertion's text or number has to be made here as well.
    EXPECT_EXIT(config_server_request_cbus_cb(nullptr, "other.read.kescfg.a", nullptr, 0),
                testing::ExitedWithCode(1), "^\\*\\*\\* ASSERT in config_server_cbus at 281\n$");
    EXPECT_EXIT(config_server_signal_cbus_cb(nullptr, "kes_config", nullptr, 0),
                testing::ExitedWithCode(1), "^\\*\\*\\* ASSERT in config_server_cbus at 182\n$");
}

} // namespace
