// farcall against a real Telnet server that nobody here wrote: busybox's
// telnetd runs modem-on-pty.sh on a pseudo-terminal for each connection.
// The option negotiation is the server's own, and every command and answer
// passes a real line discipline: its echo, a CR read as LF, each LF written
// as CR LF. The rest of the device is as in farcall_device.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "farcall_device.h"
#include "test_support.h"

using farcalltest::count_of;
using farcalltest::Device;
using farcalltest::SentSms;
using std::chrono::milliseconds;

namespace
{

// Whether something listens on 127.0.0.1:port, seen in /proc/net/tcp
// without connecting: every connection to the server is a modem session.
bool listening(int port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // the heading
    while (std::getline(tcp, line)) {
        unsigned address = 0, local_port = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X", &address, &local_port,
                        &state) != 3)
            continue;
        const unsigned kListen = 0x0A;
        // 127.0.0.1 as the kernel prints it on a little-endian machine.
        const unsigned kLoopbackAsRead = 0x0100007F;
        if (int(local_port) == port && state == kListen &&
            (address == kLoopbackAsRead || address == 0))
            return true;
    }
    return false;
}

// What the modem saw, from its log.
struct ModemCommand {
    std::string session; // the process id of its session
    std::string bytes;   // the line as read, without its LF
};
struct ModemLog {
    std::vector<std::string> sessions;
    std::vector<ModemCommand> commands;
    std::vector<double> arrivals; // of AT+WAIT, seconds of the real-time clock
};

ModemLog read_modem_log(const std::string &path)
{
    ModemLog log;
    std::istringstream in(testsupport::read_file(path));
    for (std::string line; std::getline(in, line);) {
        const size_t kind_end = line.find(' ');
        const size_t pid_end = line.find(' ', kind_end + 1);
        const std::string kind = line.substr(0, kind_end);
        const std::string pid = line.substr(kind_end + 1, pid_end - kind_end - 1);
        const std::string rest = pid_end == std::string::npos ? "" : line.substr(pid_end + 1);
        if (kind == "session")
            log.sessions.push_back(pid);
        else if (kind == "command")
            log.commands.push_back({pid, rest});
        else if (kind == "arrived")
            log.arrivals.push_back(std::stod(rest));
    }
    return log;
}

std::string modem_script()
{
    return testsupport::src("tests/system/farcall/modem-on-pty.sh");
}

class Telnetd : public Device
{
  protected:
    // Starts busybox's telnetd on this test's port, with the modem behind it,
    // and waits until it listens.
    void start_telnetd(const std::map<std::string, std::string> &modem = {})
    {
        modem_log_ = dir_.file("modem.log");
        std::map<std::string, std::string> env = {
            {"MODEM_LOG", modem_log_}, {"MODEM_SLOW_S", "1"}, {"MODEM_WAIT_S", "1"}};
        for (const auto &e : modem)
            env[e.first] = e.second;
        telnetd_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{KES_BUSYBOX, "telnetd", "-F", "-p", std::to_string(port_),
                                     "-b", "127.0.0.1", "-l", modem_script()},
            env);
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return listening(port_) || !telnetd_->running(); }, milliseconds(10000)));
        ASSERT_TRUE(telnetd_->running()) << telnetd_->output();
    }
    ModemLog modem() const { return read_modem_log(modem_log_); }
    // Waits until farcall's connection has its modem running: a command
    // sent from then on is read at once, however slowly a new shell would
    // start on a loaded machine.
    void wait_modem_session()
    {
        ASSERT_TRUE(
            testsupport::wait_until([&] { return !modem().sessions.empty(); }, milliseconds(15000)))
            << outputs();
    }
    // farcall's and the server's output, for failure messages.
    std::string outputs()
    {
        return "farcall:\n" + farcall_->output() + "\ntelnetd:\n" + telnetd_->output() +
               "\nmodem log:\n" + testsupport::read_file(modem_log_);
    }

    std::string modem_log_;
    std::unique_ptr<testsupport::Process> telnetd_;
};

// Collection 1000 ms, retry 500 ms, quiet 50 ms, reconnect 250 ms.
const char kFast[] = "20";
// Collection 2000 ms, retry 1000 ms, quiet 100 ms, reconnect 500 ms: a new
// connection's shell has time to start on a loaded machine.
const char kCollect2s[] = "10";

struct Exchange {
    std::string body;      // of the message
    std::string line_read; // by the modem
    std::string reply;     // the status farcall sends
};

// The server's option requests are answered and the negotiation ends once
// the line is quiet (not at its cap); each reply is exactly the modem's
// output as the pty writes it, without the echo; a 0xFF of a command is
// Telnet data: sent doubled, read by the modem once, echoed back doubled.
TEST_F(Telnetd, NegotiatesAndAnswersThroughThePty)
{
    start_telnetd();
    start_farcall(kFast);
    wait_modem_session();
    const Exchange exchanges[] = {
        {"ATCO 1 pw1 +CSQ", "AT+CSQ", "ATCO:OK : +CSQ: 21,99\r\n\r\n"},
        {"ATCO 1 pw1 I", "ATI", "ATCO:OK : Modem on a pty\r\nRevision: 2\r\n\r\n"},
        {"ATCO 1 pw1 +NOPE", "AT+NOPE", "ATCO:ERROR"},
        {"ATCO 1 pw1 +X\xff\xf4\xff\xfd", "AT+X\xff\xf4\xff\xfd", "ATCO:ERROR"},
    };
    const std::string from = "+4912345";
    std::vector<SentSms> expected;
    for (const Exchange &e : exchanges) {
        deliver(from, e.body);
        expected.push_back({from, e.reply});
    }
    ASSERT_TRUE(wait_sent(expected.size())) << outputs();
    EXPECT_EQ(expected, sent()) << outputs();

    ModemLog log = modem();
    ASSERT_EQ(1u, log.sessions.size()) << outputs();
    ASSERT_EQ(std::size(exchanges), log.commands.size()) << outputs();
    for (size_t i = 0; i < log.commands.size(); i++)
        EXPECT_EQ(testsupport::hex(exchanges[i].line_read), testsupport::hex(log.commands[i].bytes))
            << exchanges[i].body;
    EXPECT_EQ(0u, count_of(farcall_->output(), "negotiation hit its cap")) << outputs();
}

// A network scan answers after its collection time (3 s for 2 s), while
// the pty echoes the next command at once: the connection is closed and
// made again, so the late answer never reaches the next sender, and the
// scan gets no reply.
TEST_F(Telnetd, LateAnswerNeverReachesTheNextSender)
{
    start_telnetd({{"MODEM_SLOW_S", "3"}});
    start_farcall(kCollect2s);
    wait_modem_session();
    deliver("+4911", "ATCO 1 pw1 +COPS=?");
    deliver("+4922", "ATCO 1 pw1 +CSQ");
    ASSERT_TRUE(wait_sent(1)) << outputs();
    EXPECT_EQ((std::vector<SentSms>{{"+4922", "ATCO:OK : +CSQ: 21,99\r\n\r\n"}}), sent())
        << outputs();

    ModemLog log = modem();
    ASSERT_EQ(2u, log.sessions.size()) << outputs();
    ASSERT_EQ(2u, log.commands.size()) << outputs();
    EXPECT_EQ("AT+COPS=?", log.commands[0].bytes);
    EXPECT_EQ(log.sessions[0], log.commands[0].session);
    EXPECT_EQ("AT+CSQ", log.commands[1].bytes);
    EXPECT_EQ(log.sessions[1], log.commands[1].session);
}

// A queued command is collected for its whole collection time even when the
// previous reply's sender takes long: the modem answers it one second after
// it arrived, well within its two seconds, and the reply holds that answer.
TEST_F(Telnetd, QueuedCommandIsCollectedBehindASlowSender)
{
    // The sender takes 1.5 s for each reply.
    const double kCollectS = 2.0;
    const double kMarginS = 0.5; // for the modem to read the clock on a loaded machine
    const std::string times = dir_.file("sender-times");
    const std::string sender = dir_.file("slow-sender");
    testsupport::write_file(sender, "echo \"$1 $(date +%s.%N)\" >> '" + times +
                                        "'\nsleep 1.5\nexec sh '" +
                                        testsupport::bin("sendsms-sim") + "' \"$@\"\n");
    start_telnetd({{"MODEM_WAIT_S", "1"}});
    start_farcall(kCollect2s, {{"FARCALL_SENDSMS", sender}});
    wait_modem_session();
    deliver("+4911", "ATCO 1 pw1 +CSQ");
    deliver("+4922", "ATCO 1 pw1 +WAIT");
    ASSERT_TRUE(wait_sent(2, milliseconds(30000))) << outputs();
    EXPECT_EQ((std::vector<SentSms>{{"+4911", "ATCO:OK : +CSQ: 21,99\r\n\r\n"},
                                    {"+4922", "ATCO:OK : +WAIT: done\r\n\r\n"}}),
              sent())
        << outputs();

    // From the command's arrival at the modem to the start of its reply's
    // sender: the whole collection time, less what the modem took to log.
    ModemLog log = modem();
    ASSERT_EQ(2u, log.commands.size()) << outputs();
    ASSERT_EQ("AT+WAIT", log.commands[1].bytes);
    ASSERT_EQ(1u, log.arrivals.size()) << outputs();
    std::map<std::string, double> started;
    std::istringstream in(testsupport::read_file(times));
    for (std::string number, time; in >> number >> time;)
        started[number] = std::stod(time);
    ASSERT_EQ(1u, started.count("+4922")) << testsupport::read_file(times);
    EXPECT_GE(started["+4922"] - log.arrivals[0], kCollectS - kMarginS) << outputs();
}

} // namespace
