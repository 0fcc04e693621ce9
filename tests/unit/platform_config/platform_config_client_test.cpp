// The platform's configuration client against the real stand-in of the main
// configuration service on a private bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cbus.h"
#include "fdloop.h"
#include "config_client_conn.h"
#include "test_support.h"
#include "vorn_config.h"

namespace
{

// Each line is name, type and value; a value missing after the space is an empty string.
// "cfg.b.listing" differs from the list only by the missing dot, so a pattern read that compared
// too loosely would catch it. The two damaged lines must not keep the service from starting.
const char kSettings[] = "# test settings\n"
                         "cfg.a.int int 42\n"
                         "cfg.a.neg int -7\n"
                         "cfg.a.text string hello world\n"
                         "cfg.a.empty string \n"
                         "cfg.b.list.0 string +49*\n"
                         "cfg.b.list.1 int 12\n"
                         "cfg.b.list.2 string \n"
                         "cfg.b.listing string not in the list\n"
                         "broken line\n"
                         "cfg.c.bad int 12x\n";

// The client's bus connection, made once per test program.
cbus_conn_t *client_conn()
{
    return testsupport::config_client_conn("config_client_test");
}

// Every test gets its own settings file and its own service process, so changes made in one are
// not seen in the next. Only the bus connection is shared.
class ConfigClient : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, client_conn());
        file_ = dir_.file("settings.txt");
        testsupport::write_file(file_, kSettings);
        service_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("maincfg-service"), file_});
        // Without this wait the first read could reach the bus before the service does and fail by
        // chance.
        ASSERT_TRUE(service_->wait_for_output("maincfg-service ready")) << service_->output();
    }

    // Runs the control tool to its end and gives its exit status and output, so a change is
    // complete before the next read.
    testsupport::RunResult ctl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {testsupport::bin("maincfg-ctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv);
    }

    // Members are destroyed in reverse order: the service goes first, while its file and directory
    // still exist.
    testsupport::TempDir dir_;
    std::string file_;
    std::unique_ptr<testsupport::Process> service_;
};

TEST_F(ConfigClient, SingleReads)
{
    int32_t v = 0;
    EXPECT_EQ(0, config_read_int("cfg.a.int", &v));
    EXPECT_EQ(42, v);
    EXPECT_EQ(0, config_read_int("cfg.a.neg", &v));
    EXPECT_EQ(-7, v);

    char buf[200];
    EXPECT_EQ(0, config_read_string("cfg.a.text", buf, sizeof buf));
    EXPECT_STREQ("hello world", buf);
    EXPECT_EQ(0, config_read_string("cfg.a.empty", buf, sizeof buf));
    EXPECT_STREQ("", buf);

    // A small buffer gets a cut, terminated text.
    char small[6];
    // The filler ensures that the terminator comes from the call: 6 bytes hold "hello" and the
    // zero.
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(0, config_read_string("cfg.a.text", small, sizeof small));
    EXPECT_STREQ("hello", small);
}

TEST_F(ConfigClient, ReadsThatFail)
{
    int32_t v = 99;
    char buf[200] = "unchanged";
    // A setting is read only as its own type, with no conversion either way. A pattern is no name
    // for a single read, and "cfg.b.list" is only the beginning of other names, not a setting.
    const struct {
        const char *name;
        bool as_int;
    } cases[] = {
        {"cfg.missing", true}, {"cfg.missing", false}, {"cfg.a.text", true}, {"cfg.a.int", false},
        {"cfg.c.bad", true},   {"cfg.a.*", true},      {"", true},           {"cfg.b.list", false},
    };
    for (const auto &c : cases) {
        if (c.as_int)
            EXPECT_NE(0, config_read_int(c.name, &v)) << c.name;
        else
            EXPECT_NE(0, config_read_string(c.name, buf, sizeof buf)) << c.name;
    }
    // A failed read leaves the caller's number alone, so a default put there beforehand survives.
    EXPECT_EQ(99, v);
    const std::string too_long(300, 'n');
    EXPECT_NE(0, config_read_int(too_long.c_str(), &v));
}

TEST_F(ConfigClient, PatternReads)
{
    struct Expect {
        int32_t type;
        std::string value;
    };
    const struct {
        const char *pattern;
        std::map<std::string, Expect> items;
    } cases[] = {
        {"cfg.b.list.*",
         {{"cfg.b.list.0", {KES_CONFIG_TYPE_STRING, "+49*"}},
          {"cfg.b.list.1", {KES_CONFIG_TYPE_INT, "12"}},
          {"cfg.b.list.2", {KES_CONFIG_TYPE_STRING, ""}}}},
        {"cfg.a.text", {{"cfg.a.text", {KES_CONFIG_TYPE_STRING, "hello world"}}}},
        {"cfg.nothing.*", {}},
        {"cfg.nothing", {}},
    };
    for (const auto &c : cases) {
        // A start value that no case expects: a pattern without a match must still succeed and set
        // the count to 0, not leave it untouched.
        uint32_t count = 1234;
        kes_config_item_t *items = nullptr;
        ASSERT_EQ(0, config_readm(c.pattern, &count, &items)) << c.pattern;
        ASSERT_EQ(c.items.size(), count) << c.pattern;
        // Collected by name, because the test asks for no particular order of the records.
        std::map<std::string, Expect> got;
        for (uint32_t i = 0; i < count; i++) {
            Expect e{items[i].type, ""};
            if (items[i].type == KES_CONFIG_TYPE_INT) {
                ASSERT_EQ(4u, items[i].length);
                int32_t n;
                // Copied instead of read through a cast pointer, since a value packed behind names
                // of varying length need not be aligned for an int32_t.
                std::memcpy(&n, items[i].value, sizeof n);
                e.value = std::to_string(n);
            } else {
                // Strings arrive with their terminator, inside the block.
                e.value = static_cast<const char *>(items[i].value);
                // The length counts the terminator: "+49*" has 5, and the empty string has 1, not
                // 0.
                EXPECT_EQ(e.value.size() + 1, items[i].length);
            }
            // Names and values lie behind the records, inside the one block.
            const char *base = reinterpret_cast<const char *>(items);
            // The usable size can be somewhat larger than what was requested, so this end is a
            // loose upper bound. It needs items to be the start of a malloc block, which the
            // free() below relies on as well.
            const char *end = base + malloc_usable_size(items);
            const char *value = static_cast<const char *>(items[i].value);
            EXPECT_GE(items[i].name, reinterpret_cast<const char *>(items + count));
            EXPECT_LT(items[i].name, end);
            EXPECT_GE(value, reinterpret_cast<const char *>(items + count));
            EXPECT_LE(value + items[i].length, end);
            got[items[i].name] = e;
        }
        for (const auto &kv : c.items) {
            // Checked before got[...] is used, because that operator would quietly add an empty
            // entry for a missing name.
            ASSERT_TRUE(got.count(kv.first)) << kv.first;
            EXPECT_EQ(kv.second.type, got[kv.first].type) << kv.first;
            EXPECT_EQ(kv.second.value, got[kv.first].value) << kv.first;
        }
        std::free(items); // one block for everything
    }
}

TEST_F(ConfigClient, ControlToolChangesWhatClientsRead)
{
    EXPECT_EQ(0, ctl({"set", "cfg.new.n", "int", "5"}).status);
    EXPECT_EQ(0, ctl({"set", "cfg.a.text", "string", "other text"}).status);
    int32_t v = 0;
    // The tool is another process, so this read shows that the running service takes up the change
    // at once, without a restart.
    EXPECT_EQ(0, config_read_int("cfg.new.n", &v));
    EXPECT_EQ(5, v);
    char buf[200];
    EXPECT_EQ(0, config_read_string("cfg.a.text", buf, sizeof buf));
    EXPECT_STREQ("other text", buf);

    EXPECT_EQ(0, ctl({"del", "cfg.a.int"}).status);
    EXPECT_NE(0, config_read_int("cfg.a.int", &v));
    // Deleting a name that is already gone is an error, not a silent success.
    EXPECT_NE(0, ctl({"del", "cfg.a.int"}).status);

    auto list = ctl({"list", "cfg.new.*"});
    EXPECT_EQ(0, list.status);
    EXPECT_EQ("cfg.new.n int 5\n", list.output);
    EXPECT_EQ("other text\n", ctl({"get", "cfg.a.text"}).output);

    // Values that the file could not hold are refused.
    EXPECT_NE(0, ctl({"set", "cfg.bad", "string", "two\nlines"}).status);
    // A space would end the name early in the file's line format. The next ones fail for a number
    // that is none, a name outside "cfg." and a name with nothing after that prefix.
    EXPECT_NE(0, ctl({"set", "cfg.bad name", "int", "1"}).status);
    EXPECT_NE(0, ctl({"set", "cfg.bad", "int", "abc"}).status);
    EXPECT_NE(0, ctl({"set", "other.name", "int", "1"}).status);
    EXPECT_NE(0, ctl({"set", "cfg.", "int", "1"}).status);

    // The changes are in the file: a restarted service has them.
    service_.reset();
    // The new process knows only what the file says, so the added, the changed and the deleted
    // setting must all have been written out. The client keeps its old connection throughout.
    service_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{testsupport::bin("maincfg-service"), file_});
    ASSERT_TRUE(service_->wait_for_output("maincfg-service ready"));
    EXPECT_EQ(0, config_read_int("cfg.new.n", &v));
    EXPECT_EQ(5, v);
    EXPECT_NE(0, config_read_int("cfg.a.int", &v));
    EXPECT_EQ(0, config_read_string("cfg.a.text", buf, sizeof buf));
    EXPECT_STREQ("other text", buf);
}

// The settings file holds the password of the device's users: whatever
// mode it was written with, each change leaves it readable by its owner only,
// with no temporary file left beside it.
TEST_F(ConfigClient, EveryChangeLeavesTheFileToItsOwner)
{
    // Readable by others on purpose: a change that merely kept the existing mode would then fail
    // the check for 0600.
    ASSERT_EQ(0, ::chmod(file_.c_str(), 0644));
    const std::vector<std::vector<std::string>> changes = {
        {"set", "cfg.user.password", "string", "secret"}, {"del", "cfg.a.int"}};
    for (const auto &change : changes) {
        SCOPED_TRACE(change[0]);
        ASSERT_EQ(0, ctl(change).status);
        struct stat st;
        ASSERT_EQ(0, ::stat(file_.c_str(), &st));
        // The mask drops the file type bits and keeps the permissions together with the set-id and
        // sticky bits.
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_NE(0, ::access((file_ + ".tmp").c_str(), F_OK));
        // Loosened again, so the second change also starts from 0644 and has to tighten the mode
        // by itself.
        ASSERT_EQ(0, ::chmod(file_.c_str(), 0644));
    }
}

// The start of the client asks the service; the binding holds either way,
// so a service that comes up later is read all the same.
TEST_F(ConfigClient, InitTellsWhetherTheServiceAnswers)
{
    EXPECT_EQ(0, config_init_cbus(client_conn(), nullptr));
    service_.reset();
    EXPECT_NE(0, config_init_cbus(client_conn(), nullptr));
    // A null connection is refused. The call after it passes the real one again, and though it
    // fails for want of a service, the later read depends on the connection it leaves bound.
    EXPECT_NE(0, config_init_cbus(nullptr, nullptr));
    EXPECT_NE(0, config_init_cbus(client_conn(), nullptr));

    service_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{testsupport::bin("maincfg-service"), "--file", file_});
    ASSERT_TRUE(service_->wait_for_output("maincfg-service ready")) << service_->output();
    int32_t v = 0;
    // No init call lies between the service's start and this read: it works through the binding
    // left by an init that had reported failure.
    EXPECT_EQ(0, config_read_int("cfg.a.int", &v));
    EXPECT_EQ(42, v);
    EXPECT_EQ(0, config_init_cbus(client_conn(), nullptr));
}

TEST_F(ConfigClient, ServiceNotRunning)
{
    service_.reset();
    int32_t v = 3;
    char buf[200] = "unchanged";
    uint32_t count = 77;
    kes_config_item_t *items = nullptr;
    EXPECT_NE(0, config_read_int("cfg.a.int", &v));
    EXPECT_NE(0, config_read_string("cfg.a.text", buf, sizeof buf));
    EXPECT_NE(0, config_readm("cfg.*", &count, &items));
    // The failing calls differ: a single read keeps the caller's number, while the pattern read
    // sets the count to 0, so a loop over the items does nothing.
    EXPECT_EQ(3, v);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, items);
    auto list = ctl({"list"});
    EXPECT_EQ(1, list.status);
    EXPECT_NE(std::string::npos, list.output.find("does not answer")) << list.output;
}

} // namespace
