// farcall end to end with real processes against the AT shell stand-in
// (the device around it: farcall_device.h).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "farcall_device.h"
#include "test_support.h"

using farcalltest::count_of;
using farcalltest::Device;
using farcalltest::SentSms;
using std::chrono::milliseconds;

namespace
{

const char kNumber[] = "+4912345";
// Collection 1000 ms, retry 500 ms, quiet 50 ms, reconnect 250 ms.
const char kFast[] = "20";

TEST_F(Device, AcceptedCommandIsRunAndAnswered)
{
    start_atshell();
    start_farcall(kFast);
    deliver(kNumber, "ATCO 1 pw1 +CSQ");
    ASSERT_TRUE(wait_sent(1)) << farcall_->output();
    EXPECT_EQ((std::vector<SentSms>{{kNumber, "ATCO:OK : +CSQ: 21,99\r\n\r\n"}}), sent());
    EXPECT_EQ(1u, count_of(commands_run(), "command: AT+CSQ\n"));
    EXPECT_NE(std::string::npos, farcall_->output().find("Parse ok"));
}

// A relative folder is announced as an absolute path, which farcall (with a
// working folder of its own) can open; the file holds the password, so only
// its owner may read it.
TEST_F(Device, DeliveryFromARelativeFolderAnnouncesAnAbsolutePrivateFile)
{
    start_atshell();
    start_farcall(kFast);
    ASSERT_EQ(0, mkdir(dir_.file("msgs").c_str(), 0755));
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path()};
    for (const std::string &a :
         testsupport::command_line({testsupport::bin("sms-deliver"), "--dir", "msgs", "--from",
                                    kNumber, "ATCO 1 pw1 +CSQ"}))
        argv.push_back(a);
    auto r = testsupport::run(argv);
    ASSERT_EQ(0, r.status) << r.output;
    std::string path = r.output.substr(0, r.output.find('\n'));
    char *real = realpath(dir_.file("msgs").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string folder = std::string(real) + "/";
    free(real);
    ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_TRUE(wait_sent(1)) << farcall_->output();
    EXPECT_EQ("ATCO:OK : +CSQ: 21,99\r\n\r\n", sent()[0].text);
    // So is the SMS sender's record of what went out.
    ASSERT_EQ(0, stat(log_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(Device, RejectedMessagesRunNothingAndSendNothing)
{
    start_atshell();
    start_farcall(kFast);
    deliver(kNumber, "ATCO 1 guessXYZ +CSQ");
    deliver("+3312345", "ATCO 1 pw1 +CSQ");
    deliver("33", "ATCO 1 pw1 +CSQ"); // an int item admits nobody
    deliver(kNumber, "ATCO 1 pw1");
    deliver(kNumber, "atco 1 pw1 +CSQ");
    deliver(kNumber, "Hello there");
    testsupport::write_file(dir_.file("garbage"), std::string("\x01\xff\x00zz", 5));
    deliver_path(dir_.file("garbage"));
    set("cfg.admin.remote_activation.at_commands.enabled", "int", "0");
    deliver(kNumber, "ATCO 1 pw1 +CSQ");
    set("cfg.admin.remote_activation.at_commands.enabled", "int", "1");
    // The one message that passes shows that all before it were handled.
    deliver(kNumber, "ATCO 1 pw1 I");
    ASSERT_TRUE(wait_sent(1)) << farcall_->output();
    EXPECT_EQ(1u, sent().size());
    EXPECT_EQ(kNumber, sent()[0].to);
    EXPECT_EQ("ATCO:OK : Simulated modem\r\nRevision: 1.0\r\n\r\n", sent()[0].text);
    EXPECT_EQ(1u, count_of(commands_run(), "command: "));
    EXPECT_EQ(1u, count_of(commands_run(), "command: ATI\n"));
    // Each refusal is one warning with the number and the reason; neither
    // the password word nor the command text goes to the log.
    const std::string out = farcall_->output();
    for (const char *line :
         {"warning: farcall: refused the message from +4912345: wrong password\n",
          "warning: farcall: refused the message from +3312345: number not "
          "trusted\n",
          "warning: farcall: refused the message from 33: number not trusted\n",
          "warning: farcall: refused the message from +4912345: incomplete "
          "command\n",
          "warning: farcall: refused the message from +4912345: keyword not in "
          "capitals\n",
          "warning: farcall: refused the message from +4912345: not a command\n",
          "warning: farcall: refused the message from +4912345: remote AT "
          "commands switched off\n"})
        EXPECT_EQ(1u, count_of(out, line)) << line << out;
    EXPECT_EQ(7u, count_of(out, "refused the message from")) << out;
    EXPECT_EQ(std::string::npos, out.find("guessXYZ")) << out;
    EXPECT_EQ(std::string::npos, out.find("CSQ")) << out;
}

// Wrong passwords lock their number out for a while, the right password
// included; other numbers go on being served.
TEST_F(Device, WrongPasswordsLockTheNumberOut)
{
    start_atshell();
    start_farcall(kFast);
    for (int i = 0; i < 3; i++)
        deliver(kNumber, "ATCO 1 guess" + std::to_string(i) + " +CSQ");
    deliver(kNumber, "ATCO 1 pw1 +CSQ");
    deliver("+4977", "ATCO 1 pw1 +CGMI");
    ASSERT_TRUE(wait_sent(1)) << farcall_->output();
    EXPECT_EQ((std::vector<SentSms>{{"+4977", "ATCO:OK : Simulator\r\n\r\n"}}), sent());
    const std::string out = farcall_->output();
    EXPECT_EQ(2u, count_of(out, "refused the message from +4912345: wrong password\n")) << out;
    EXPECT_EQ(1u, count_of(out, "refused the message from +4912345: wrong password; number locked "
                                "out\n"))
        << out;
    EXPECT_EQ(1u, count_of(out, "refused the message from +4912345: number locked out after wrong "
                                "passwords\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("guess")) << out;
}

TEST_F(Device, ThreeMessagesAreAnsweredInOrder)
{
    start_atshell();
    start_farcall(kFast);
    deliver(kNumber, "ATCO 1 pw1 +CSQ");
    deliver("+4977", "ATCO 3 pw1 +NOPE");
    deliver(kNumber, "ATCO 1 pw1 +CGMI");
    ASSERT_TRUE(wait_sent(3)) << farcall_->output();
    EXPECT_EQ((std::vector<SentSms>{{kNumber, "ATCO:OK : +CSQ: 21,99\r\n\r\n"},
                                    {"+4977", "ATCO:ERROR"},
                                    {kNumber, "ATCO:OK : Simulator\r\n\r\n"}}),
              sent());
    std::string out = commands_run();
    size_t a = out.find("command: AT+CSQ"), b = out.find("command: AT+NOPE"),
           c = out.find("command: AT+CGMI");
    ASSERT_NE(std::string::npos, c) << out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

// Commands wait for an AT shell that is not there yet, and for one that
// went away and comes back.
TEST_F(Device, CommandWaitsWhileTheAtShellIsDown)
{
    start_farcall(kFast);
    deliver(kNumber, "ATCO 1 pw1 +CSQ");
    ASSERT_TRUE(farcall_->wait_for_output("Parse ok"));
    // Several retries find no AT shell; the job stays at the head.
    EXPECT_FALSE(wait_sent(1, milliseconds(1500)));
    start_atshell();
    ASSERT_TRUE(wait_sent(1)) << farcall_->output();
    EXPECT_EQ((std::vector<SentSms>{{kNumber, "ATCO:OK : +CSQ: 21,99\r\n\r\n"}}), sent());

    atshell_.reset(); // SIGKILL: farcall reads end of stream
    deliver(kNumber, "ATCO 1 pw1 +CGMI");
    ASSERT_TRUE(testsupport::wait_until([&] {
        return count_of(farcall_->output(), "Parse ok") == 2;
    })) << farcall_->output();
    EXPECT_FALSE(wait_sent(2, milliseconds(1500)));
    start_atshell();
    ASSERT_TRUE(wait_sent(2)) << farcall_->output();
    EXPECT_EQ((SentSms{kNumber, "ATCO:OK : Simulator\r\n\r\n"}), sent()[1]);
    EXPECT_EQ(1u, count_of(commands_run(), "command: "));
}

TEST_F(Device, LostAtShellIsReconnected)
{
    start_atshell();
    start_farcall(kFast);
    // The stand-in drops the line after "+DROP: bye": the command ends at
    // once with that text, which holds no result word, so no reply is sent.
    deliver(kNumber, "ATCO 1 pw1 +DROP");
    deliver(kNumber, "ATCO 1 pw1 +CSQ");
    ASSERT_TRUE(wait_sent(1)) << farcall_->output();
    EXPECT_EQ((std::vector<SentSms>{{kNumber, "ATCO:OK : +CSQ: 21,99\r\n\r\n"}}), sent());
    std::string out = commands_run();
    EXPECT_LT(out.find("command: AT+DROP"), out.find("command: AT+CSQ")) << out;
    EXPECT_EQ(2u, count_of(out, "\nconnected\n")) << out;
}

// An answer that fills the response: the status text is longer than its
// buffer and is cut there. Without echo the AT shell sends CR LF, 960
// letters with CR LF after every 60th, CR LF, OK, CR LF: 1000 bytes, of
// which the response keeps 998, so "OK" is still in it.
// An answer without a result word ends its collection with a new
// connection; the next queued command goes out as soon as that connection
// is ready, not one retry time later (5 s here, the quiet time 0.5 s).
TEST_F(Device, NextCommandRunsOnceTheNewConnectionIsReady)
{
    start_atshell();
    start_farcall("2");
    deliver(kNumber, "ATCO 1 pw1 +RAW=5");
    deliver("+4977", "ATCO 1 pw1 +CSQ");
    ASSERT_TRUE(atshell_->wait_for_output("command: AT+RAW=5\n", milliseconds(20000)));
    ASSERT_TRUE(atshell_->wait_for_output("disconnected\n", milliseconds(20000)))
        << atshell_->output();
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(atshell_->wait_for_output("command: AT+CSQ\n", milliseconds(20000)))
        << atshell_->output();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, milliseconds(3000)) << farcall_->output();
}

TEST_F(Device, LongAnswerGivesACutStatus)
{
    start_atshell({"--no-echo"});
    start_farcall(kFast);
    deliver(kNumber, "ATCO 1 pw1 +LONG=960");
    ASSERT_TRUE(wait_sent(1)) << farcall_->output();
    std::string body;
    for (int i = 0; i < 960; i++) {
        body.push_back(char('a' + i % 26));
        if (i % 60 == 59) body += "\r\n";
    }
    body += "\r\n";
    const std::string status = "ATCO:OK : " + body;
    ASSERT_GT(status.size(), 999u);
    EXPECT_EQ((std::vector<SentSms>{{kNumber, status.substr(0, 999)}}), sent());
}

// The last line a process wrote (the platform logs its own lines first).
std::string last_line(const std::string &out)
{
    size_t end = out.size() > 0 && out.back() == '\n' ? out.size() - 1 : out.size();
    size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos || end == 0 ? 0 : start + 1);
}

// The start-up failures without a bus and without the configuration service
// end the service with their messages.
TEST_F(Device, StartFailuresEndTheService)
{
    auto env = farcall_env(kFast);
    env["CBUS_ADDRESS"] = "unix:path=" + dir_.file("no-bus");
    testsupport::Process no_bus({testsupport::bin("farcall")}, env);
    EXPECT_EQ(1, no_bus.wait_exit(milliseconds(10000)));
    EXPECT_EQ("Could not connect to cbus server\n", last_line(no_bus.output()));

    maincfg_.reset();
    testsupport::Process no_config({testsupport::bin("farcall")}, farcall_env(kFast));
    EXPECT_EQ(1, no_config.wait_exit(milliseconds(10000)));
    EXPECT_EQ("Could not connect to config server\n", last_line(no_config.output()));
}

// The device's own times: first connection after 5 s, quiet time 1 s,
// collection 20 s.
TEST_F(Device, RealTimesEndToEnd)
{
    start_atshell();
    start_farcall("1");
    deliver(kNumber, "ATCO 3 pw1 +CREG?");
    ASSERT_TRUE(wait_sent(1, milliseconds(60000))) << farcall_->output();
    EXPECT_EQ((std::vector<SentSms>{{kNumber, "ATCO:OK : +CREG: 0,1\r\n\r\n"}}), sent());
}

} // namespace
