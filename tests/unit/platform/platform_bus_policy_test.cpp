// The shipped system-bus policy (devices/bus/vorn-cbus.conf) on a daemon
// that has the default policy of a system bus: only the service accounts
// provide their prefixes, requests and signals work for any program.
#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// One more policy file: user may own the provider names of prefixes (the
// test peers' prefixes, which no shipped service provides).
std::string owner_policy(const std::string &user, const std::vector<std::string> &names)
{
    std::string text =
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user=")" +
        user + "\">\n";
    for (const auto &n : names)
        text += "    <allow own=\"" + n + "\"/>\n";
    return text + "  </policy>\n</busconfig>\n";
}

// A peer under the account nobody (uid and group 65534, no other groups).
std::vector<std::string> as_nobody(std::vector<std::string> argv)
{
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
}

// Each service account may own the names of its own prefix and of every
// prefix below it, and nothing else; everyone else, root included, owns no
// provider name at all.
TEST(BusPolicy, ProviderNamesBelongToTheServiceAccountsOfTheirPrefixes)
{
    ASSERT_NE(current_user(), "kescfg");
    ASSERT_NE(current_user(), "maincfg");
    const std::vector<const char *> prefixes = {"kes_config.",
                                                "kes_config.read.",
                                                "kes_config",
                                                "kes_conf",
                                                "kes_configx.",
                                                "maincfg.",
                                                "maincfg.read",
                                                "maincfg",
                                                "maincfgx.",
                                                "m",
                                                "",
                                                "net_sms.",
                                                "cfg."};
    struct Row {
        const char *account; // the service account given to the test's user
        std::set<std::string> allowed;
    } rows[] = {
        {"", {}},
        {"kescfg", {"kes_config.", "kes_config.read.", "kes_config"}},
        {"maincfg", {"maincfg.", "maincfg.read", "maincfg"}},
    };
    for (const Row &row : rows) {
        std::map<std::string, std::string> accounts;
        if (*row.account) accounts[row.account] = current_user();
        SystemBus bus(accounts);
        for (const char *p : prefixes) {
            Conn conn("provider");
            ASSERT_TRUE(conn.c);
            int r = cbus_provide(conn.c, p);
            if (row.allowed.count(p))
                EXPECT_EQ(r, 0) << "as " << row.account << ": \"" << p << "\"";
            else
                EXPECT_EQ(r, -EACCES) << "as " << row.account << ": \"" << p << "\"";
        }
    }
}

// The shipped policy goes onto every device's system bus: each user it
// names is one the packages' system users file creates (the daemon logs
// an unknown one at every start), and it changes no limit, which would hold
// for every other service of that bus too.
TEST(BusPolicy, ShippedPolicyNamesOnlyCreatedUsersAndSetsNoLimit)
{
    std::string policy = read_file(src("devices/bus/vorn-cbus.conf"));
    std::set<std::string> created;
    std::istringstream users(read_file(src("deploy/sysusers-kes.conf")));
    for (std::string line; std::getline(users, line);) {
        std::istringstream words(line);
        std::string type, name;
        if (words >> type >> name && type == "u") created.insert(name);
    }
    ASSERT_FALSE(created.empty());
    std::string body = policy.substr(policy.find("<busconfig>"));
    size_t named = 0;
    for (size_t at = 0; (at = body.find("user=\"", at)) != std::string::npos; ++named) {
        at += 6;
        std::string user = body.substr(at, body.find('"', at) - at);
        EXPECT_TRUE(created.count(user)) << "the policy names user " << user
                                         << ", which deploy/sysusers-kes.conf does not create";
    }
    EXPECT_GT(named, 0u);
    EXPECT_EQ(body.find("<limit"), std::string::npos) << body;
}

// Another user cannot take a longer prefix of a running service, which
// would route the service's requests below it (the password read of
// "maincfg.read") to the taker.
TEST(BusPolicy, AnotherUserCannotTakeALongerPrefixOfARunningService)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user";
    SystemBus bus({{"maincfg", current_user()}});
    TempDir dir;
    write_file(dir.file("maincfg.txt"), "cfg.admin.remote_activation.password string s3cret\n");
    Process service({bin("maincfg-service"), dir.file("maincfg.txt")}, {{"VORN_LOG", "stderr"}});
    ASSERT_TRUE(service.wait_for_output("maincfg-service ready")) << service.output();
    for (const char *p : {"maincfg.read", "maincfg.r", "maincfg.", "m"}) {
        Process thief(as_nobody({bin("scripted_peer"), "thief", std::string("provide ") + p}),
                      {{"VORN_LOG", "stderr"}});
        EXPECT_EQ(thief.wait_exit(), 1) << p << ": " << thief.output();
        EXPECT_NE(thief.output().find(std::string("PROVIDE ") + p + " -13\n"), std::string::npos)
            << thief.output();
    }
    // The service still answers its reads.
    RunResult got = run({bin("maincfg-ctl"), "get", "cfg.admin.remote_activation.password"});
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_EQ(got.output, "s3cret\n");
}

// The main configuration service holds the remote-activation password: it
// answers root, its own user and the users its deployment names, as the bus
// daemon reports the requester; everyone else is refused and logged.
TEST(BusPolicy, MainConfigurationServiceAnswersOnlyTheUsersItNames)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a requester under another user";
    SystemBus bus({{"maincfg", current_user()}});
    TempDir dir;
    write_file(dir.file("maincfg.txt"), "cfg.admin.remote_activation.password string s3cret\n");
    const std::vector<std::string> get = {bin("maincfg-ctl"), "get",
                                          "cfg.admin.remote_activation.password"};
    struct Row {
        const char *allowed; // MAINCFG_ALLOWED_USERS, null: unset
        bool nobody_served;
    } rows[] = {{nullptr, false}, {"", false},       {"daemon,bin", false},
                {"nobody", true}, {"1,65534", true}, {" root , nobody ", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.allowed ? row.allowed : "(unset)");
        std::map<std::string, std::string> env = {{"VORN_LOG", "stderr"}};
        if (row.allowed) env["MAINCFG_ALLOWED_USERS"] = row.allowed;
        if (!row.allowed) unsetenv("MAINCFG_ALLOWED_USERS");
        Process service({bin("maincfg-service"), dir.file("maincfg.txt")}, env);
        ASSERT_TRUE(service.wait_for_output("maincfg-service ready")) << service.output();
        RunResult mine = run(get);
        EXPECT_EQ(mine.status, 0) << mine.output;
        EXPECT_EQ(mine.output, "s3cret\n");
        RunResult other = run(as_nobody(get));
        if (row.nobody_served) {
            EXPECT_EQ(other.status, 0) << other.output;
            EXPECT_EQ(other.output, "s3cret\n");
        } else {
            EXPECT_EQ(other.status, 1) << other.output;
            EXPECT_EQ(other.output, "maincfg-ctl: the main configuration service does not answer "
                                    "this user\n");
            EXPECT_TRUE(service.wait_for_output("refused maincfg.read from uid 65534"))
                << other.output << service.output();
            // A refused write changes nothing.
            RunResult set = run(as_nobody({bin("maincfg-ctl"), "set",
                                           "cfg.admin.remote_activation.password", "string", "x"}));
            EXPECT_EQ(set.status, 1) << set.output;
            EXPECT_NE(set.output.find("failed (-4)"), std::string::npos) << set.output;
            EXPECT_EQ(run(get).output, "s3cret\n");
        }
    }
    // A name that is no user stops the service at start.
    Process typo({bin("maincfg-service"), dir.file("maincfg.txt")},
                 {{"MAINCFG_ALLOWED_USERS", "daemon,nosuchuser"}});
    EXPECT_EQ(typo.wait_exit(), 1) << typo.output();
    EXPECT_NE(typo.output().find("no such user \"nosuchuser\""), std::string::npos)
        << typo.output();
}

TEST(BusPolicy, RequestsAndSignalsFlowForEveryone)
{
    SystemBus bus({}, owner_policy(current_user(), {"org.vorn.Cbus.Prefix._net_sms._"}));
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
    SystemBus bus({}, owner_policy(current_user(), {"org.vorn.Cbus.Prefix._mute._"}));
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

// What the handler of the judging connection made of each signal:
// "<subject> <sender provides who.> <sender provides wh>".
std::vector<std::string> g_judged;
int judge_signal(void *c, const char *subject, const void *, unsigned)
{
    auto *conn = static_cast<cbus_conn_t *>(c);
    g_judged.push_back(std::string(subject) + " " +
                       std::to_string(cbus_sender_is_provider(conn, "who.")) + " " +
                       std::to_string(cbus_sender_is_provider(conn, "wh")));
    return 0;
}

// A handler tells the provider of a prefix from every other sender, also
// across a restart of the provider: the connection that had the name is no
// provider once it has left, the new one is.
TEST(BusPolicy, TheProviderOfAPrefixIsToldFromOtherSenders)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user";
    SystemBus bus({}, owner_policy(current_user(), {"org.vorn.Cbus.Prefix._who._"}));
    Conn judge("judge");
    ASSERT_TRUE(judge.c);
    g_judged.clear();
    cbus_conn_set_rx_cb(judge.c, judge_signal, nullptr, nullptr);
    ASSERT_EQ(cbus_filter(judge.c, "who."), 0);
    EXPECT_EQ(cbus_sender_is_provider(judge.c, "who."), CBUS_ERR_INVALID); // no message
    EXPECT_EQ(cbus_sender_name(judge.c), nullptr);
    auto signal = [&](Process &peer, unsigned ack, const std::string &subject) {
        peer.write_stdin("signal " + subject + "\n");
        ASSERT_TRUE(peer.wait_for_output("ack " + std::to_string(ack) + "\n")) << peer.output();
        size_t want = g_judged.size() + 1;
        ASSERT_TRUE(wait_until([&] {
            cbus_take_pending(judge.c, 100);
            return g_judged.size() >= want;
        })) << subject;
    };
    const std::map<std::string, std::string> env = {{"VORN_LOG", "stderr"}};
    auto first = std::make_unique<Process>(
        std::vector<std::string>{bin("scripted_peer"), "first", "provide who."}, env);
    Process other(as_nobody({bin("scripted_peer"), "other"}), env);
    ASSERT_TRUE(first->wait_for_output("READY\n")) << first->output();
    ASSERT_TRUE(other.wait_for_output("READY\n")) << other.output();
    signal(*first, 1, "who.first");
    signal(other, 1, "who.other");
    first->close_stdin();
    ASSERT_EQ(first->wait_exit(), 0) << first->output();
    Process second({bin("scripted_peer"), "second", "provide who."}, env);
    ASSERT_TRUE(second.wait_for_output("READY\n")) << second.output();
    signal(second, 1, "who.second");
    signal(other, 2, "who.other_again");
    EXPECT_EQ(g_judged, (std::vector<std::string>{"who.first 1 0", "who.other 0 0",
                                                  "who.second 1 0", "who.other_again 0 0"}));
}

// A signal for a provider reaches the provider alone, not another user's
// filter of the same subjects; without a provider, or for a prefix this
// program provides itself, nothing is sent.
TEST(BusPolicy, ASignalForTheProviderReachesItAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user";
    SystemBus bus({}, owner_policy(current_user(), {"org.vorn.Cbus.Prefix._who._",
                                                    "org.vorn.Cbus.Prefix._self._"}));
    const std::map<std::string, std::string> env = {{"VORN_LOG", "stderr"}};
    Process provider({bin("scripted_peer"), "provider", "provide who.", "filter who."}, env);
    Process eve(as_nobody({bin("scripted_peer"), "eve", "filter who."}), env);
    ASSERT_TRUE(provider.wait_for_output("READY\n")) << provider.output();
    ASSERT_TRUE(eve.wait_for_output("READY\n")) << eve.output();
    Conn conn("sender");
    ASSERT_TRUE(conn.c);
    ASSERT_EQ(cbus_provide(conn.c, "self."), 0);
    EXPECT_EQ(cbus_send_signal_to_provider(conn.c, "who.secret", "s3cret", 6), 0);
    EXPECT_EQ(cbus_send_signal_to_provider(conn.c, "none.x", "x", 1), CBUS_ERR_NO_PROVIDER);
    EXPECT_EQ(cbus_send_signal_to_provider(conn.c, "self.x", "x", 1), CBUS_ERR_SELF);
    EXPECT_EQ(cbus_send_signal(conn.c, "who.end", nullptr, 0), 0);
    EXPECT_TRUE(provider.wait_for_output("SIG who.secret [" + hex("s3cret") + "]\n"))
        << provider.output();
    // Signals of one sender arrive in order: the broadcast after it shows
    // that eve would have the secret by now.
    ASSERT_TRUE(eve.wait_for_output("SIG who.end []\n")) << eve.output();
    EXPECT_EQ(eve.output().find("who.secret"), std::string::npos) << eve.output();
}

// The policy names the one spelling of each provider name. A foreign
// program that a looser policy lets own other spellings that decode to the
// same prefix (an escaped plain character, a trailing escaped dot) must not
// be taken for a provider of it by the bus programs.
TEST(BusPolicy, OtherSpellingsOfTheConfigurationPrefixProvideNothing)
{
    const std::vector<std::string> spellings = {"org.vorn.Cbus.Prefix._kes-5fconfig._",
                                                "org.vorn.Cbus.Prefix._kes_config-2e",
                                                "org.vorn.Cbus.Prefix._-6bes_config._"};
    SystemBus bus({}, owner_policy(current_user(), spellings));
    sd_bus *foreign = nullptr;
    ASSERT_GE(sd_bus_new(&foreign), 0);
    ASSERT_GE(sd_bus_set_address(foreign, bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(foreign, 1), 0);
    ASSERT_GE(sd_bus_start(foreign), 0);
    for (const auto &name : spellings)
        ASSERT_GE(sd_bus_request_name(foreign, name.c_str(), 0), 0) << name;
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
