// Whose "net_sms.received" signals farcall takes (FARCALL_SMS_SENDERS), on a
// bus daemon with the default policy of a system bus and the shipped policy.
// The senders are scripted peers that stay on the bus, one under the test's
// own user (root) and one under the account nobody; the message files are
// written by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "farcall_device.h"
#include "farcall_test_util.h"
#include "system_bus.h"
#include "test_support.h"

using farcalltest::kDeviceSettings;
using farcalltest::read_sendsms_log;
using farcalltest::SentSms;
using namespace testsupport;

namespace
{

// Collection 1000 ms, retry 500 ms, quiet 50 ms, reconnect 250 ms.
const char kFast[] = "20";

class FarcallSenders : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a sender under another user";
        bus_ = std::make_unique<SystemBus>(
            std::map<std::string, std::string>{{"maincfg", current_user()}});
        write_file(dir_.file("settings.txt"), kDeviceSettings);
        maincfg_ = std::make_unique<Process>(
            std::vector<std::string>{bin("maincfg-service"), dir_.file("settings.txt")});
        ASSERT_TRUE(maincfg_->wait_for_output("maincfg-service ready")) << maincfg_->output();
        port_ = free_tcp_port();
        atshell_ = std::make_unique<Process>(
            std::vector<std::string>{bin("atshell-sim"), "--port", std::to_string(port_)});
        ASSERT_TRUE(atshell_->wait_for_output("listening")) << atshell_->output();
        root_ = start_peer("sms_root", {});
        nobody_ = start_peer("sms_nobody",
                             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }

    std::unique_ptr<Process> start_peer(const std::string &name, std::vector<std::string> argv)
    {
        argv.push_back(bin("scripted_peer"));
        argv.push_back(name);
        auto peer = std::make_unique<Process>(
            argv, std::map<std::string, std::string>{{"VORN_LOG", "stderr"}});
        EXPECT_TRUE(peer->wait_for_output("READY\n")) << peer->output();
        return peer;
    }

    // The peer announces path, and this returns once it has sent it.
    void announce(Process &peer, unsigned *acks, const std::string &path)
    {
        peer.write_stdin("signal net_sms.received " + hex(path + '\0') + "\n");
        const std::string ack = "ack " + std::to_string(++*acks) + "\n";
        ASSERT_TRUE(peer.wait_for_output(ack)) << peer.output();
    }

    std::string message(const std::string &name, const std::string &from, const std::string &text)
    {
        std::string path = dir_.file(name);
        write_file(path, "From: " + from +
                             "\nSent: 24-05-17 10:20:30\nReceived: 24-05-17 "
                             "10:20:31\n\n" +
                             text + "\n");
        return path;
    }

    // Starts farcall and returns once it takes signals: the root peer
    // announces a file that does not exist until farcall logs it, read or
    // refused.
    std::unique_ptr<Process> start_farcall(const char *senders)
    {
        std::map<std::string, std::string> env = {{"FARCALL_ATSHELL_PORT", std::to_string(port_)},
                                                  {"FARCALL_SENDSMS", bin("sendsms-sim")},
                                                  {"SENDSMS_LOG", dir_.file("sent.log")},
                                                  {"FARCALL_TIME_SCALE", kFast},
                                                  {"VORN_LOG", "stderr"}};
        if (senders) env["FARCALL_SMS_SENDERS"] = senders;
        if (!senders) unsetenv("FARCALL_SMS_SENDERS");
        auto farcall = std::make_unique<Process>(std::vector<std::string>{bin("farcall")}, env);
        const std::string probe = dir_.file("probe-no-such-file");
        EXPECT_TRUE(wait_until(
            [&] {
                announce(*root_, &root_acks_, probe);
                return wait_until(
                    [&] {
                        std::string out = farcall->output();
                        return out.find("data " + probe) != std::string::npos ||
                               out.find("refused the message signal of " + probe +
                                        " from uid 0 ") != std::string::npos;
                    },
                    milliseconds(200));
            },
            milliseconds(15000)))
            << farcall->output();
        return farcall;
    }

    std::vector<SentSms> sent() const { return read_sendsms_log(dir_.file("sent.log")); }

    TempDir dir_;
    std::unique_ptr<SystemBus> bus_;
    std::unique_ptr<Process> maincfg_, atshell_, root_, nobody_;
    unsigned root_acks_ = 0, nobody_acks_ = 0;
    int port_ = 0;
};

// Each user's trusted command is answered exactly when the setting names it;
// a refused one is logged with its uid and runs nothing.
TEST_F(FarcallSenders, MessageSignalsOnlyFromTheUsersNamed)
{
    struct Row {
        const char *senders; // FARCALL_SMS_SENDERS, null: unset
        bool root_taken, nobody_taken;
    } rows[] = {
        {nullptr, true, true},   {"root", true, false},          {"0", true, false},
        {"nobody", false, true}, {"daemon, 65534", false, true}, {"root,nobody", true, true},
        {"", false, false},
    };
    const std::string from_root = message("root.sms", "+4911", "ATCO 1 pw1 +CSQ");
    const std::string from_nobody = message("nobody.sms", "+4922", "ATCO 1 pw1 +CGMI");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.senders ? std::string("\"") + row.senders + "\"" : "(unset)");
        unlink(dir_.file("sent.log").c_str());
        auto farcall = start_farcall(row.senders);
        // The nobody peer's message first, then root's: signals of two
        // senders may arrive in either order, so each outcome is awaited.
        announce(*nobody_, &nobody_acks_, from_nobody);
        announce(*root_, &root_acks_, from_root);
        std::vector<SentSms> want;
        if (row.root_taken) want.push_back({"+4911", "ATCO:OK : +CSQ: 21,99\r\n\r\n"});
        if (row.nobody_taken) want.push_back({"+4922", "ATCO:OK : Simulator\r\n\r\n"});
        for (const auto &[taken, path, uid] :
             {std::make_tuple(row.nobody_taken, from_nobody, "65534"),
              std::make_tuple(row.root_taken, from_root, "0")}) {
            if (taken) continue;
            EXPECT_TRUE(farcall->wait_for_output("refused the message signal of " + path +
                                                 " from uid " + uid + " "))
                << farcall->output();
        }
        ASSERT_TRUE(wait_until([&] { return sent().size() >= want.size(); }, milliseconds(20000)))
            << farcall->output();
        // Every answer comes from one command: once all that may come are
        // there and the refusals are logged, nothing else is on its way.
        std::vector<SentSms> got = sent();
        std::sort(got.begin(), got.end(),
                  [](const SentSms &a, const SentSms &b) { return a.to < b.to; });
        EXPECT_EQ(got, want) << farcall->output();
    }
}

// The delivery tool leaves the bus right after its signal unless it waits
// for farcall: then farcall could not learn who sent it and would refuse
// every message of the SMS service's own user.
TEST_F(FarcallSenders, DeliveryToolIsTakenEveryTime)
{
    auto farcall = start_farcall("root");
    for (int i = 0; i < 5; i++) {
        auto r =
            run({bin("sms-deliver"), "--dir", dir_.path(), "--from", "+4911", "ATCO 1 pw1 +CSQ"});
        ASSERT_EQ(0, r.status) << r.output;
    }
    ASSERT_TRUE(wait_until([&] { return sent().size() >= 5; }, milliseconds(30000)))
        << farcall->output();
    EXPECT_EQ(sent().size(), 5u);
    EXPECT_EQ(farcall->output().find("its sender is not known"), std::string::npos)
        << farcall->output();
}

// A flood of another user's signals is refused at a bounded cost: its lines
// are rate-limited, and the SMS service's message is answered all the same.
TEST_F(FarcallSenders, ForeignFloodIsRefusedAndTheGenuineMessageAnswered)
{
    auto farcall = start_farcall("root");
    const std::string forged = message("forged.sms", "+4922", "ATCO 1 pw1 +CGMI");
    for (int i = 0; i < 500; i++)
        announce(*nobody_, &nobody_acks_, forged);
    announce(*root_, &root_acks_, message("root.sms", "+4911", "ATCO 1 pw1 +CSQ"));
    ASSERT_TRUE(wait_until([&] { return sent().size() >= 1; }, milliseconds(20000)))
        << farcall->output();
    EXPECT_EQ(sent(), (std::vector<SentSms>{{"+4911", "ATCO:OK : +CSQ: 21,99\r\n\r\n"}}));
    const std::string out = farcall->output();
    size_t lines = 0;
    for (size_t at = out.find("refused the message signal of " + forged); at != std::string::npos;
         at = out.find("refused the message signal of " + forged, at + 1))
        lines++;
    EXPECT_GE(lines, 1u) << out;
    EXPECT_LE(lines, 40u) << out;
}

// A name that is no user stops farcall at start: a typing error must not
// leave it taking the messages of everyone or of nobody unnoticed.
TEST_F(FarcallSenders, UnknownUserStopsTheStart)
{
    Process farcall({bin("farcall")}, {{"FARCALL_SMS_SENDERS", "root,nosuchuser"},
                                       {"FARCALL_ATSHELL_PORT", std::to_string(port_)},
                                       {"VORN_LOG", "stderr"}});
    EXPECT_EQ(farcall.wait_exit(), 1) << farcall.output();
    EXPECT_NE(farcall.output().find("FARCALL_SMS_SENDERS: no such user \"nosuchuser\""),
              std::string::npos)
        << farcall.output();
}

} // namespace
