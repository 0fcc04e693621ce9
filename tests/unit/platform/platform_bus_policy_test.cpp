// The shipped system-bus policy (devices/bus/vorn-cbus.conf) on a daemon
// that has the default policy of a system bus: only the configuration
// service account may provide the configuration prefix, everything else of
// cbus works for any program.
#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "cbus.h"
#include "platform_peer.h"
#include "kes_version.h"
#include "system_bus.h"
#include "test_support.h"

using namespace testsupport;

namespace
{

struct Conn {
    explicit Conn(const char *name) : c(cbus_conn_create(nullptr, name)) {}
    ~Conn() { cbus_conn_destroy(c); }
    cbus_conn_t *c;
};

TEST(BusPolicy, OnlyTheServiceAccountProvidesTheConfigurationPrefix)
{
    ASSERT_NE(current_user(), "kescfg");
    SystemBus bus;
    Conn conn("Kes-Config-mgr");
    ASSERT_TRUE(conn.c);
    for (const char *p : {"kes_config.", "kes_config", "kes_config.read.", "kes_conf", "k", ""})
        EXPECT_LT(cbus_provide(conn.c, p), 0) << "\"" << p << "\"";
    EXPECT_EQ(cbus_provide(conn.c, "kes_configx."), 0); // never a prefix of its subjects
    EXPECT_EQ(cbus_provide(conn.c, "cfg."), 0);
}

TEST(BusPolicy, RequestsAndSignalsFlowForEveryone)
{
    SystemBus bus;
    Process peer(platform_peer("farcall", {"provide net_sms.", "filter net_"}),
                 {{"VORN_LOG", "stderr"}, {"CBUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(peer.wait_for_output("READY\n")) << peer.output();
    Conn conn("kescfg_cli");
    ASSERT_TRUE(conn.c);
    void *reply = nullptr;
    int n = cbus_get_reply(conn.c, cbus_send_request(conn.c, "net_sms.x", nullptr, 0), &reply);
    EXPECT_EQ(n, (int)strlen("farcall:net_sms.x"));
    free(reply);
    EXPECT_EQ(cbus_send_signal(conn.c, "net_sms.received", "/tmp/m", 6), 0);
    EXPECT_TRUE(peer.wait_for_output("SIG net_sms.received [2f746d702f6d]\n")) << peer.output();
}

// A provider whose handler leaves requests unanswered (the server does so
// with "modifyv") must not use up the requester's 128 pending-reply records
// on the system bus: each request fails at once and frees its record. With a
// short requester time-out, requests left to the daemon would pile up and be
// refused by it after the 128th.
TEST(BusPolicy, ManyUnansweredRequestsInARowStayWithinTheReplyLimit)
{
    SystemBus bus;
    Process peer(platform_peer("pa", {"provide mute."}),
                 {{"VORN_LOG", "stderr"}, {"CBUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(peer.wait_for_output("READY\n")) << peer.output();
    Conn conn("kescfg_cli");
    ASSERT_TRUE(conn.c);
    setenv("CBUS_TIMEOUT_MS", "50", 1);
    auto ask = [&](const char *subject, std::string *text) {
        void *reply = nullptr;
        int n = cbus_get_reply(conn.c, cbus_send_request(conn.c, subject, nullptr, 0), &reply);
        if (text && n > 0) text->assign(static_cast<char *>(reply), (size_t)n);
        free(reply);
        return n;
    };
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(ask("mute.silent", nullptr), CBUS_ERR_NOT_ANSWERED) << i;
    std::string text;
    EXPECT_EQ(ask("mute.x", &text), (int)strlen("pa:mute.x"));
    EXPECT_EQ(text, "pa:mute.x");
    unsetenv("CBUS_TIMEOUT_MS");
}

// The policy names the one spelling of each protected provider name. A
// foreign program may own other spellings that decode to the same prefix
// (an escaped plain character, a trailing escaped dot); the bus programs
// must not take them for a provider of it.
TEST(BusPolicy, OtherSpellingsOfTheConfigurationPrefixProvideNothing)
{
    SystemBus bus;
    sd_bus *foreign = nullptr;
    ASSERT_GE(sd_bus_new(&foreign), 0);
    ASSERT_GE(sd_bus_set_address(foreign, bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(foreign, 1), 0);
    ASSERT_GE(sd_bus_start(foreign), 0);
    for (const char *name :
         {"org.vorn.Cbus.Prefix._kes-5fconfig._", "org.vorn.Cbus.Prefix._kes_config-2e",
          "org.vorn.Cbus.Prefix._-6bes_config._"})
        ASSERT_GE(sd_bus_request_name(foreign, name, 0), 0) << name;
    Conn conn("kescfg_cli");
    ASSERT_TRUE(conn.c);
    void *reply = nullptr;
    EXPECT_EQ(cbus_get_reply(conn.c,
                             cbus_send_request(conn.c, "kes_config.read.kescfg.x", nullptr, 0),
                             &reply),
              CBUS_ERR_NO_PROVIDER);
    free(reply);
    // Nothing reached the foreign program.
    sd_bus_message *m = nullptr;
    for (int r; (r = sd_bus_process(foreign, &m)) > 0; m = sd_bus_message_unref(m))
        if (m) {
            EXPECT_FALSE(sd_bus_message_is_method_call(m, "org.vorn.Cbus", "Request"));
        }
    sd_bus_flush_close_unref(foreign);
}

// A requester that may not list the bus names cannot know whether a
// provider exists: its request fails with the bus's refusal, not with "no
// provider".
TEST(BusPolicy, RefusedNameListingIsTheBusRefusal)
{
    SystemBus bus(
        {}, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy context="mandatory">
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="ListNames"/>
  </policy>
</busconfig>
)");
    Conn conn("kescfg_cli");
    ASSERT_TRUE(conn.c);
    void *reply = nullptr;
    EXPECT_EQ(cbus_get_reply(conn.c, cbus_send_request(conn.c, "net_sms.x", nullptr, 0), &reply),
              CBUS_ERR_REFUSED);
    free(reply);
}

// A connection whose provider watch the daemon refuses (here: no match rule
// allowed at all) would send its signals while every request failed; it is
// not made, so the program stops at start instead.
TEST(BusPolicy, AConnectionThatCannotWatchProvidersIsNotMade)
{
    SystemBus bus(
        {}, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <limit name="max_match_rules_per_connection">0</limit>
</busconfig>
)");
    Conn conn("kescfg_cli");
    EXPECT_EQ(conn.c, nullptr);
}

TEST(BusPolicy, TheServiceAccountProvidesIt)
{
    SystemBus bus({{"kescfg", current_user()}});
    Conn conn("Kes-Config-mgr");
    ASSERT_TRUE(conn.c);
    EXPECT_EQ(cbus_provide(conn.c, "kes_config."), 0);
}

TEST(BusLauncher, StartsAPrivateBusAndPrintsItsAddress)
{
    TempDir dir;
    std::string pidfile = dir.file("bus.pid");
    RunResult r = run({src("devices/bus/vorn-bus-start"), pidfile});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string address = r.output.substr(0, r.output.find('\n'));
    ASSERT_EQ(address.compare(0, 5, "unix:"), 0) << r.output;
    int pid = atoi(read_file(pidfile).c_str());
    ASSERT_GT(pid, 0);
    setenv("CBUS_ADDRESS", address.c_str(), 1);
    Conn conn("launcher_test");
    EXPECT_TRUE(conn.c);
    EXPECT_EQ(cbus_provide(conn.c, "kes_config."), 0); // the private bus has no policy
    kill(pid, SIGTERM);
    // Gone once nobody can connect any more (the daemon was forked away from
    // us, so it cannot be awaited here).
    EXPECT_TRUE(wait_until([&] { return Conn("probe").c == nullptr; }));
    EXPECT_EQ(run({src("devices/bus/vorn-bus-start")}).status, 2);
}

TEST(BusLauncher, AnswersHelpAndVersionWithoutStartingABus)
{
    RunResult help = run({src("devices/bus/vorn-bus-start"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.compare(0, 29, "usage: vorn-bus-start PIDFILE"), 0) << help.output;
    RunResult version = run({src("devices/bus/vorn-bus-start"), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "vorn-bus-start " KES_VERSION "\n");
    EXPECT_EQ(run({src("devices/bus/vorn-bus-start"), "--bogus"}).status, 2);
}

} // namespace
