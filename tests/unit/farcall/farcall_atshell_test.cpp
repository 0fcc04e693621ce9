// The AT shell connection against the real stand-in over loopback TCP. The
// times of the connection are shortened with FARCALL_TIME_SCALE; the loop
// runs until the awaited event, with a deadline.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "farcall_test_util.h"
#include "fdloop.h"
#include "farcall_settings.h"
#include "telnet_peer.h"
#include "telnet_atshell_internal.h"
#include "test_support.h"

namespace
{

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Quiet time 200 ms, reconnect time 1000 ms.
const char kTimeScale[] = "5";
constexpr unsigned kQuietMs = 200;
constexpr milliseconds kReconnect(1000);

// A platform loop runs only once (fdloop_exit ends it for good), so each test
// gets a loop of its own and states what it does as steps, run in order on
// that loop: each step waits for its condition, with a deadline, then acts.
// The loops stay reachable until exit: the list is never destroyed, so it
// still holds them when the leak check runs after the static destructors.
std::vector<_fdloop_t *> &all_loops = *new std::vector<_fdloop_t *>;

struct Step {
    std::string what;
    std::function<bool()> until;
    std::function<void()> then;
    milliseconds deadline;
};

struct Script {
    _fdloop_t *loop = nullptr;
    std::vector<Step> steps;
    size_t next = 0;
    Clock::time_point step_started;
    bool timed_out = false;
};

int script_tick(void *user)
{
    auto *s = static_cast<Script *>(user);
    while (s->next < s->steps.size()) {
        Step &st = s->steps[s->next];
        if (!st.until()) {
            if (Clock::now() - s->step_started < st.deadline) return 1;
            s->timed_out = true;
            break;
        }
        if (st.then) st.then();
        s->next++;
        s->step_started = Clock::now();
        if (::testing::Test::HasFatalFailure()) break;
    }
    fdloop_exit(s->loop, 0);
    return 0;
}

using farcalltest::count_of;

// Completion of the command in progress.
struct Done {
    bool called = false;
    int calls = 0;
    int length = -1;
    int state = -1; // of the connection while the callback ran
    Clock::time_point at;
};
Done done;
void on_done(int length)
{
    done.called = true;
    done.calls++;
    done.length = length;
    done.state = telnet_atshell_state();
    done.at = Clock::now();
}

class AtShell : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("FARCALL_TIME_SCALE", kTimeScale, 1);
        port_ = testsupport::free_tcp_port();
        setenv("FARCALL_ATSHELL_PORT", std::to_string(port_).c_str(), 1);
        done = Done{};
        script_.loop = fdloop_init();
        ASSERT_NE(nullptr, script_.loop);
        all_loops.push_back(script_.loop);
    }
    void TearDown() override
    {
        telnet_atshell_shutdown();
        unsetenv("FARCALL_ATSHELL_USER");
        farcall_load_atshell_users();
    }

    void step(const std::string &what, std::function<bool()> until, std::function<void()> then = {},
              milliseconds deadline = milliseconds(10000))
    {
        script_.steps.push_back({what, std::move(until), std::move(then), deadline});
    }
    void after(milliseconds pause, std::function<void()> then)
    {
        auto start = std::make_shared<Clock::time_point>();
        step("start of a pause",
             [start] {
                 *start = Clock::now();
                 return true;
             },
             {});
        step(
            "end of a pause", [start, pause] { return Clock::now() - *start >= pause; }, then,
            pause + milliseconds(10000));
    }
    // Runs the steps on the test's loop; fails naming the first step whose
    // condition did not come in time.
    void run()
    {
        script_.step_started = Clock::now();
        fdloop_timer_add(script_.loop, 5, script_tick, &script_);
        fdloop_loop(script_.loop);
        if (script_.timed_out)
            FAIL() << "timed out waiting for: " << script_.steps[script_.next].what << "\n"
                   << (shell_ ? shell_->output() : std::string());
    }
    static bool ready() { return telnet_atshell_state() == ATSHELL_READY; }
    static bool finished() { return done.called; }

    // Starts the stand-in on this test's port and the connection to it.
    void start_shell(std::vector<std::string> options = {}, std::vector<std::string> argv = {})
    {
        for (const std::string &a :
             {testsupport::bin("atshell-sim"), std::string("--port"), std::to_string(port_)})
            argv.push_back(a);
        argv.insert(argv.end(), options.begin(), options.end());
        shell_ = std::make_unique<testsupport::Process>(argv);
        ASSERT_TRUE(shell_->wait_for_output("listening")) << shell_->output();
        if (!started_) {
            telnet_atshell_init(script_.loop);
            started_ = true;
        }
    }
    std::string shell_output() { return shell_->output(); }
    // Answers (WILL) to the stand-in's trickled requests: every WILL but the
    // one that answers its opening's DO 3.
    size_t trickle_answers()
    {
        const std::string out = shell_output();
        return count_of(out, "telnet: ff fb ") - count_of(out, "telnet: ff fb 03\n");
    }

    int port_ = 0;
    bool started_ = false;
    Script script_;
    std::unique_ptr<testsupport::Process> shell_;
};

struct NegotiationCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> answers; // as the stand-in reports them, in order
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const NegotiationCase &c, std::ostream *os)
{
    *os << c.name;
}

class Negotiation : public AtShell, public ::testing::WithParamInterface<NegotiationCase>
{
};

TEST_P(Negotiation, EachOptionCommandIsAnswered)
{
    const NegotiationCase &c = GetParam();
    start_shell(c.options);
    step("ready", ready, [&] {
        std::string out = shell_output();
        std::vector<std::string> answers;
        for (size_t p = out.find("telnet: "); p != std::string::npos;
             p = out.find("telnet: ", p + 1))
            answers.push_back(out.substr(p + 8, out.find('\n', p) - p - 8));
        EXPECT_EQ(c.answers, answers) << out;
    });
    run();
}

const NegotiationCase kNegotiationCases[] = {
    {"do_will_wont_dont",
     {"--open", "fffd01fffb03fffc01fffe01"},
     {"ff fb 01", "ff fd 03", "ff fe 01", "ff fc 01"}},
    // Subnegotiation start and unknown commands get no answer; plain text
    // around the requests is dropped.
    {"others_unanswered",
     {"--open", "fffa05ff0102fffb2a", "--greeting", "Welcome\r\n"},
     {"ff fd 2a"}},
    {"greeting_first", {"--open", "48656c6c6f0d0afffd01"}, {"ff fb 01"}},
    // A request that leaves an option as it stands is not answered, so two
    // peers never answer each other's answers for ever.
    {"repeats_unanswered",
     {"--open", "fffb01fffb01fffc01fffc01fffd03fffd03fffe03fffe03"},
     {"ff fd 01", "ff fe 01", "ff fb 03", "ff fc 03"}},
    // The first read ends inside the second request (ff fb 03 | ...).
    {"split_across_reads",
     {"--open", "fffd01fffb03fffd1f", "--split-open", "40"},
     {"ff fb 01", "ff fd 03", "ff fb 1f"}},
};

INSTANTIATE_TEST_SUITE_P(Options, Negotiation, ::testing::ValuesIn(kNegotiationCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AtShell, ReadyOnlyAfterTheLineWasQuietAndRefusedUntilThen)
{
    // Six more requests, each half a quiet time after the one before: the
    // connection must stay in negotiation until the last has been answered.
    const int kTrickle = 6;
    start_shell({"--trickle", std::to_string(kTrickle) + ":" + std::to_string(kQuietMs / 2)});
    bool ready_early = false;
    bool refused_while_negotiating = true;
    bool saw_negotiating = false;
    char buf[64];
    step("all requests answered", [&] {
        bool all_answered = trickle_answers() == size_t(kTrickle);
        int state = telnet_atshell_state();
        if (state == ATSHELL_NEGOTIATING) {
            saw_negotiating = true;
            if (telnet_atshell_execute("AT", on_done, buf, sizeof buf, 100) != ATSHELL_REFUSED)
                refused_while_negotiating = false;
        }
        if (state == ATSHELL_READY && !all_answered) ready_early = true;
        return all_answered;
    });
    step("ready", ready, [&] {
        EXPECT_TRUE(saw_negotiating);
        EXPECT_FALSE(ready_early);
        EXPECT_TRUE(refused_while_negotiating);
        EXPECT_EQ(std::string::npos, shell_output().find("command:"));
    });
    run();
}

struct ExchangeCase {
    const char *name;
    std::vector<std::string> options;
    std::string command;
    int capacity;
    std::string response;
    std::string command_seen; // as the stand-in reports it
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const ExchangeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Exchange : public AtShell, public ::testing::WithParamInterface<ExchangeCase>
{
};

TEST_P(Exchange, ResponseAsDelivered)
{
    const ExchangeCase &c = GetParam();
    start_shell(c.options);
    std::vector<char> buf(size_t(c.capacity) + 16, '#');
    const unsigned timeout = 400;
    Clock::time_point sent_at;
    step("ready", ready, [&] {
        sent_at = Clock::now();
        ASSERT_EQ(ATSHELL_OK, telnet_atshell_execute(c.command.c_str(), on_done, buf.data(),
                                                     c.capacity, timeout));
        EXPECT_EQ(ATSHELL_BUSY, telnet_atshell_state());
        char other[16];
        EXPECT_EQ(ATSHELL_REFUSED, telnet_atshell_execute("AT", on_done, other, sizeof other, 10));
    });
    step("response", finished, [&] {
        // Collection always lasts the whole timeout, however soon the answer came.
        EXPECT_GE(done.at - sent_at, milliseconds(timeout));
        EXPECT_EQ(1, done.calls);
        EXPECT_EQ(int(c.response.size()), done.length);
        EXPECT_EQ(c.response, std::string(buf.data()));
        EXPECT_EQ('#', buf[size_t(c.capacity)]) << "wrote past the capacity";
        // Without a result word the AT shell may still be at work on the
        // command: the connection is made anew, so its late output reaches
        // no later command.
        bool result_word = c.response.find("OK") != std::string::npos ||
                           c.response.find("ERROR") != std::string::npos;
        if (result_word)
            EXPECT_EQ(ATSHELL_READY, done.state);
        else
            EXPECT_NE(ATSHELL_READY, done.state);
        EXPECT_EQ(1u, count_of(shell_output(), "command: " + c.command_seen + "\n"))
            << shell_output();
        EXPECT_EQ(1u, count_of(shell_output(), "command: "));
    });
    run();
}

std::string letters(size_t n, char first, size_t line = 0)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(char(first + i % 26));
        if (line && i % line == line - 1 && i + 1 < n) s += "\r\n";
    }
    return s;
}

const std::string kLongCommand = "AT" + std::string(1098, 'x');

// In the ready state a subnegotiation is skipped up to IAC SE, or for 64
// bytes (its option byte the first) when it never ends.
const std::string kSubEnded = "fffa1801414243fff0" + testsupport::hex("OK\r\n");
const std::string kSubUnended = "fffa18" + testsupport::hex(std::string(100, 'x') + "OK\r\n");

const ExchangeCase kExchangeCases[] = {
    // An opening that starts a subnegotiation and never ends it: while
    // negotiating IAC SB and its next byte are three bytes like any others.
    {"opening_with_unended_subnegotiation",
     {"--open", "fffd01fffa07", "--greeting", "Welcome...\r\n"},
     "AT+CSQ",
     999,
     "+CSQ: 21,99\r\n\r\nOK",
     "AT+CSQ"},
    {"subnegotiation_in_answer", {}, "AT+HEX=" + kSubEnded, 999, "OK", "AT+HEX=" + kSubEnded},
    {"unended_subnegotiation_in_answer",
     {},
     "AT+HEX=" + kSubUnended,
     999,
     std::string(37, 'x') + "OK",
     "AT+HEX=" + kSubUnended},
    {"result_line", {}, "AT+CSQ", 999, "+CSQ: 21,99\r\n\r\nOK", "AT+CSQ"},
    {"ok_only", {}, "AT", 999, "OK", "AT"},
    {"unknown_command", {}, "AT+NOPE", 999, "ERROR", "AT+NOPE"},
    {"inner_line_ends_kept", {}, "ATI", 999, "Simulated modem\r\nRevision: 1.0\r\n\r\nOK", "ATI"},
    {"greeting_never_seen", {"--greeting", "Welcome\r\n"}, "AT", 999, "OK", "AT"},
    // The echo comes at once, the answer in a later read of the same
    // collection time.
    {"slow_answer_in_time", {"--delay", "200"}, "AT+CSQ", 999, "+CSQ: 21,99\r\n\r\nOK", "AT+CSQ"},
    {"without_echo", {"--no-echo"}, "AT+CSQ", 999, "+CSQ: 21,99\r\n\r\nOK", "AT+CSQ"},
    {"text_after_echo", {}, "AT+RAW=10", 999, "ABCDEFGHIJ", "AT+RAW=10"},
    {"line_ends_only", {}, "AT+BLANK", 999, "", "AT+BLANK"},
    // 0xFF in a command is data: doubled on the wire, so the AT shell takes
    // no Telnet command from it and its echo is recognised.
    {"ff_in_command_is_data",
     {},
     "AT+X\xff\xfd\x01\xff\xf4",
     999,
     "ERROR",
     "AT+X\xff\xfd\x01\xff\xf4"},
    // Telnet commands in the answer are answered or dropped, never collected;
    // a doubled 0xFF is one data byte.
    {"telnet_commands_in_answer",
     {},
     "AT+HEX=41fffd0142ffff43fff10d0a4f4b0d0a",
     999,
     "AB\xff"
     "C\r\nOK",
     "AT+HEX=41fffd0142ffff43fff10d0a4f4b0d0a"},
    // NUL bytes are dropped, so the result word after one is seen.
    {"nul_before_result",
     {},
     "AT+HEX=410d0a00004f4b0d0a",
     999,
     "A\r\nOK",
     "AT+HEX=410d0a00004f4b0d0a"},
    {"multi_read_response",
     {},
     "AT+LONG=150",
     999,
     letters(150, 'a', 60) + "\r\nOK",
     "AT+LONG=150"},
    // More plain text than the capacity: capacity - 1 characters arrive.
    {"cut_at_capacity", {"--no-echo"}, "AT+RAW=1500", 999, letters(998, 'A'), "AT+RAW=1500"},
    // 12 bytes arrive, "AT+CSQ\r\r\n+CS"; the last gives way to the terminator.
    {"small_capacity", {}, "AT+CSQ", 12, "+C", "AT+CSQ"},
    // The echo of 1022 characters and CR fills the response before any
    // answer, and a cut echo is no echo.
    {"long_command_cut",
     {},
     kLongCommand,
     999,
     kLongCommand.substr(0, 998),
     kLongCommand.substr(0, 1022)},
};

INSTANTIATE_TEST_SUITE_P(Commands, Exchange, ::testing::ValuesIn(kExchangeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AtShell, ConnectionLostWhileBusyEndsTheCommandAtOnce)
{
    start_shell();
    char buf[999];
    step("ready", ready, [&] {
        // Far longer than the step's deadline: only the loss can end it in time.
        ASSERT_EQ(ATSHELL_OK, telnet_atshell_execute("AT+DROP", on_done, buf, sizeof buf, 60000));
    });
    step(
        "end of the command", finished,
        [&] {
            EXPECT_STREQ("+DROP: bye", buf);
            EXPECT_EQ(int(std::strlen("+DROP: bye")), done.length);
            EXPECT_EQ(ATSHELL_CLOSED, telnet_atshell_state());
            EXPECT_EQ(ATSHELL_REFUSED, telnet_atshell_execute("AT", on_done, buf, sizeof buf, 100));
        },
        milliseconds(5000));
    // The next attempt comes by itself, one reconnect time later; the
    // stand-in is still there.
    step(
        "connecting again", [] { return telnet_atshell_state() != ATSHELL_CLOSED; },
        [&] { EXPECT_GE(Clock::now() - done.at, kReconnect); });
    step("ready again", ready, [&] { EXPECT_EQ(2u, count_of(shell_output(), "\nconnected\n")); });
    run();
}

// An answer slower than the collection time is not part of the response.
// The connection is made anew at once, so the late "OK" reaches no one and
// the next command, possibly another sender's, gets its own answer only.
TEST_F(AtShell, AnswerAfterTheCollectionTimeIsDropped)
{
    start_shell();
    char first[999];
    char second[999];
    step("ready", ready, [&] {
        ASSERT_EQ(ATSHELL_OK,
                  telnet_atshell_execute("AT+SLOW=600", on_done, first, sizeof first, 300));
    });
    step("first response", finished, [&] {
        EXPECT_STREQ("", first);
        EXPECT_EQ(0, done.length);
        EXPECT_NE(ATSHELL_READY, done.state);
        done = Done{};
    });
    // Well before a whole reconnect time: the new connection comes at once.
    step(
        "ready on a new connection", ready,
        [&] {
            EXPECT_EQ(2u, count_of(shell_output(), "\nconnected\n"));
            ASSERT_EQ(ATSHELL_OK,
                      telnet_atshell_execute("AT+CSQ", on_done, second, sizeof second, 900));
        },
        kReconnect / 2 + milliseconds(10000));
    step("second response", finished, [&] { EXPECT_STREQ("+CSQ: 21,99\r\n\r\nOK", second); });
    run();
}

// An AT shell that never stops negotiating: after ten quiet times the
// connection is ready all the same (with a warning), and the requests that
// come later are answered without leaving the ready or busy state, and
// without reaching the response.
TEST_F(AtShell, EndlessNegotiationIsCappedAndLaterRequestsAnswered)
{
    testsupport::TempDir dir;
    farcalltest::StderrToFile log(dir.file("log"));
    // 30 ms apart for 12 s, far past the cap of 10 quiet times (2 s).
    start_shell({"--trickle", "400:30"});
    char buf[999];
    size_t answered_when_ready = 0;
    step(
        "ready within the cap", ready,
        [&] {
            answered_when_ready = trickle_answers();
            EXPECT_NE(std::string::npos, log.text().find("negotiation")) << log.text();
            ASSERT_EQ(ATSHELL_OK, telnet_atshell_execute("AT+CSQ", on_done, buf, sizeof buf, 300));
        },
        milliseconds(8000));
    step("response", finished, [&] {
        EXPECT_STREQ("+CSQ: 21,99\r\n\r\nOK", buf);
        EXPECT_EQ(ATSHELL_READY, done.state);
    });
    step("requests answered while ready and busy",
         [&] { return trickle_answers() > answered_when_ready + 3; });
    run();
}

struct OwnerCase {
    const char *name;
    const char *users; // FARCALL_ATSHELL_USER; null: unset
    bool as_nobody;    // the listener runs as uid 65534
    bool sent;
};

void PrintTo(const OwnerCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListenerOwner : public AtShell, public ::testing::WithParamInterface<OwnerCase>
{
};

// Commands go only to a listener of a user FARCALL_ATSHELL_USER names: while
// the AT shell is down another local user may listen on its port.
TEST_P(ListenerOwner, CommandsOnlyToTheAtShellsUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const OwnerCase &c = GetParam();
    if (c.users)
        setenv("FARCALL_ATSHELL_USER", c.users, 1);
    else
        unsetenv("FARCALL_ATSHELL_USER");
    ASSERT_EQ(FARCALL_OK, farcall_load_atshell_users());
    testsupport::TempDir dir;
    farcalltest::StderrToFile log(dir.file("log"));
    std::vector<std::string> prefix;
    if (c.as_nobody) prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    start_shell({}, prefix);
    char buf[64];
    step("ready", ready, [&] {
        int rc = telnet_atshell_execute("AT+CSQ", on_done, buf, sizeof buf, 100);
        EXPECT_EQ(c.sent ? ATSHELL_OK : ATSHELL_REFUSED, rc);
        if (!c.sent) {
            EXPECT_EQ(ATSHELL_CLOSED, telnet_atshell_state());
            EXPECT_NE(std::string::npos,
                      log.text().find("belongs to uid " + std::string(c.as_nobody ? "65534" : "0") +
                                      ", not a user"))
                << log.text();
        }
    });
    if (c.sent) step("response", finished, [&] { EXPECT_STREQ("+CSQ: 21,99\r\n\r\nOK", buf); });
    // The stand-in reports every command it got; a refused one never comes.
    after(milliseconds(300), [&] {
        EXPECT_EQ(c.sent ? 1u : 0u, count_of(shell_output(), "command: ")) << shell_output();
    });
    run();
}

const OwnerCase kOwnerCases[] = {
    {"unset_any_owner", nullptr, true, true},      {"named_owner", "root", false, true},
    {"other_user_listens", "0", true, false},      {"named_by_name", "nobody", true, true},
    {"root_is_not_named", "nobody", false, false}, {"one_of_a_list", "daemon, 65534", true, true},
};

INSTANTIATE_TEST_SUITE_P(Users, ListenerOwner, ::testing::ValuesIn(kOwnerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer that sends back every request it gets: each answer of farcall would
// be a new request. Each option is answered once, so the line goes quiet.
TEST_F(AtShell, MirroredRequestsEndTheNegotiation)
{
    farcalltest::TelnetPeer peer(port_, farcalltest::TelnetPeer::kMirror,
                                 "\xff\xfb\x01\xff\xfd\x03");
    ASSERT_TRUE(peer.ok());
    telnet_atshell_init(script_.loop);
    char buf[64];
    step("ready", ready, [&] {
        // DO 1 and WILL 3, then WILL 1 and DO 3 for their mirrors, each
        // once; the mirrors of those change nothing.
        EXPECT_EQ(12u, peer.received());
        ASSERT_EQ(ATSHELL_OK, telnet_atshell_execute("ATI", on_done, buf, sizeof buf, 200));
    });
    step("response", finished, [&] { EXPECT_EQ(12u + 4u, peer.received()); });
    run();
}

// A peer that floods option requests and never reads: answers stop at a
// bound per option, far below a socket buffer, so no write fails, and a
// command runs after the negotiation's cap.
TEST_F(AtShell, FloodOfRequestsGetsBoundedAnswersAndCommandsRun)
{
    testsupport::TempDir dir;
    farcalltest::StderrToFile log(dir.file("log"));
    farcalltest::TelnetPeer peer(port_, farcalltest::TelnetPeer::kFlood, "");
    ASSERT_TRUE(peer.ok());
    telnet_atshell_init(script_.loop);
    char buf[64];
    step(
        "ready after the cap", ready,
        [&] { ASSERT_EQ(ATSHELL_OK, telnet_atshell_execute("AT", on_done, buf, sizeof buf, 200)); },
        milliseconds(20000));
    step("response", finished, [&] {
        peer.drain();
        // Four answers (DO, DONT, DO, DONT) per option at most, and "AT\r".
        EXPECT_LE(peer.received(), 256u * 4u * 3u + 3u);
        EXPECT_EQ(1u, count_of(log.text(), "keeps changing Telnet option")) << log.text();
    });
    run();
}

// A command that the callback of a lost connection tries to send is refused:
// the connection is still winding down.
bool resend_refused = false;
void resend_on_done(int length)
{
    on_done(length);
    char buf[16];
    resend_refused = telnet_atshell_execute("AT", on_done, buf, sizeof buf, 100) == ATSHELL_REFUSED;
}

TEST_F(AtShell, CallbackOfALostConnectionCannotSendAgain)
{
    start_shell({"--drop-on-command"});
    char buf[999];
    step("ready", ready, [&] {
        ASSERT_EQ(ATSHELL_OK, telnet_atshell_execute("AT", resend_on_done, buf, sizeof buf, 60000));
    });
    step(
        "end of the command", finished,
        [&] {
            EXPECT_TRUE(resend_refused);
            EXPECT_EQ(1, done.calls);
            EXPECT_EQ(0, done.length);
        },
        milliseconds(5000));
    run();
}

TEST_F(AtShell, ReconnectsAfterTheShellRestarts)
{
    start_shell();
    char buf[999];
    step("ready", ready, [&] { shell_.reset(); }); // SIGKILL: the socket reads end of stream
    step(
        "closed", [] { return telnet_atshell_state() == ATSHELL_CLOSED; },
        [&] {
            EXPECT_EQ(ATSHELL_REFUSED, telnet_atshell_execute("AT", on_done, buf, sizeof buf, 100));
        });
    // Attempts while nothing listens fail and are retried.
    after(milliseconds(1500), [&] {
        EXPECT_NE(ATSHELL_READY, telnet_atshell_state());
        start_shell();
    });
    step("ready after the restart", ready, [&] {
        ASSERT_EQ(ATSHELL_OK, telnet_atshell_execute("AT+CSQ", on_done, buf, sizeof buf, 300));
    });
    step("response", finished, [&] { EXPECT_STREQ("+CSQ: 21,99\r\n\r\nOK", buf); });
    run();
}

} // namespace
