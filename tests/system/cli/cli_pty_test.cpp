// kescfg_cli as an operator meets it: a real pseudo-terminal, the real
// configuration server and the settings web service stand-in behind it.
#include "config_vbuf.h"
#include "test_support.h"
#include "vt100_screen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace
{

using testsupport::item_line;
using testsupport::milliseconds;

constexpr char kPrompt[] = "!>> ";
constexpr char kUp[] = "\033[A";

// The settings web service and kescfg on a private bus; each test starts
// its own tool.
class CliPty : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        int port = testsupport::free_tcp_port();
        settings_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("settings-service"), "--port",
                                     std::to_string(port), "--file", dir_.file("settings.txt")});
        ASSERT_TRUE(settings_->wait_for_output("listening on")) << settings_->output();
        env_ = {{"KESCFG_SETTINGS_URL", "http://127.0.0.1:" + std::to_string(port) + "/setting/"},
                {"VORN_RUN_DIR", dir_.path()},
                {"VORN_LOG", "stderr"}};
        server_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{testsupport::bin("kescfg")}, env_);
    }

    std::unique_ptr<testsupport::PtyProcess> start_cli(const std::vector<std::string> &argv = {},
                                                       int cols = 80)
    {
        // The tool logs as on the device, not onto the terminal, so the
        // terminal shows only the prompt, the echo and what commands print.
        std::map<std::string, std::string> env = env_;
        env["VORN_LOG"] = "syslog";
        auto cli = std::make_unique<testsupport::PtyProcess>(
            argv.empty() ? std::vector<std::string>{testsupport::bin("kescfg_cli")} : argv, env, 24,
            cols);
        EXPECT_TRUE(cli->wait_for_output(kPrompt)) << cli->output();
        if (!argv.empty()) return cli;
        // The server may still be joining the bus: ask until it answers.
        // One probe at a time: each answer and its prompt are awaited before
        // the next probe, so that no late answer lands in the test's output.
        bool answered = testsupport::wait_until(
            [&] {
                cli->clear_output();
                cli->send("get kescfg.probe\r");
                cli->wait_for_output(std::string("\r\n") + kPrompt);
                return cli->output().find("(error=-5)") != std::string::npos;
            },
            milliseconds(10000));
        EXPECT_TRUE(answered) << cli->output() << server_->output();
        EXPECT_TRUE(cli->wait_for_output(kPrompt));
        cli->clear_output();
        return cli;
    }

    // An interactive bash with job control on its own terminal, with the
    // tool started from it as a job and at its prompt; nullptr (the failure
    // reported) when either does not come up. The server is known to answer
    // before the tool starts.
    std::unique_ptr<testsupport::PtyProcess> start_cli_in_a_job_shell()
    {
        auto first = start_cli();
        first->send("\x04");
        if (first->wait_exit() != 0) {
            ADD_FAILURE() << "the first tool did not end: " << first->output();
            return nullptr;
        }
        std::map<std::string, std::string> env = env_;
        env["VORN_LOG"] = "syslog";
        env["PS1"] = "shell$ ";
        env["TERM"] = "dumb";
        env["INPUTRC"] = "/dev/null";
        env["HISTFILE"] = "/dev/null";
        auto shell = std::make_unique<testsupport::PtyProcess>(
            std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, env);
        if (!shell->wait_for_output("shell$ ")) {
            ADD_FAILURE() << "no shell prompt: " << shell->output();
            return nullptr;
        }
        std::string command;
        for (const std::string &word : testsupport::command_line({testsupport::bin("kescfg_cli")}))
            command += (command.empty() ? "" : " ") + word;
        shell->clear_output();
        shell->send(command + "\r");
        if (!shell->wait_for_output(kPrompt)) {
            ADD_FAILURE() << "no tool prompt: " << shell->output();
            return nullptr;
        }
        return shell;
    }

    // Types a line and returns everything the terminal showed up to the next
    // prompt: the echo, the line end and what the command printed.
    std::string type(testsupport::PtyProcess &cli, const std::string &line)
    {
        cli.clear_output();
        cli.send(line + "\r");
        EXPECT_TRUE(cli.wait_for_output(std::string("\r\n") + kPrompt)) << cli.output();
        return cli.output();
    }

    testsupport::PrivateBus bus_;
    testsupport::TempDir dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testsupport::Process> settings_;
    std::unique_ptr<testsupport::Process> server_;
};

TEST_F(CliPty, SetGetValDelAgainstTheServer)
{
    auto cli = start_cli();
    EXPECT_EQ(type(*cli, "set kescfg.net.mode on"), "set kescfg.net.mode on\r\n!>> ");
    EXPECT_EQ(type(*cli, "get kescfg.net.mode"),
              "get kescfg.net.mode\r\n" + item_line("kescfg.net.mode", "string: \"on\"\r\n") +
                  kPrompt);
    EXPECT_EQ(type(*cli, "set kescfg.net.count i:0x20"), "set kescfg.net.count i:0x20\r\n!>> ");
    // The settings service keeps text, so an int comes back as a string
    // unless it is asked for as an int.
    EXPECT_EQ(type(*cli, "val kescfg.net.count"), "val kescfg.net.count\r\n32\r\n!>> ");
    // val ends its value with a line end on a terminal.
    EXPECT_EQ(type(*cli, "val kescfg.net.mode"), "val kescfg.net.mode\r\non\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.net.none"), "val kescfg.net.none\r\n!>> ");
    EXPECT_EQ(type(*cli, "get kescfg.net.none"),
              "get kescfg.net.none\r\n*** Cannot find \"kescfg.net.none\" (error=-5)\r\n!>> ");
    EXPECT_EQ(type(*cli, "get nodb.x"),
              "get nodb.x\r\n*** Cannot read \"nodb.x\": no such database, or its settings "
              "service is down (error -2)\r\n!>> ");
    // This server does not delete or list: the tool says so rather than
    // report a delete that did not happen.
    EXPECT_EQ(type(*cli, "del kescfg.net.mode"),
              "del kescfg.net.mode\r\n*** Delete item \"kescfg.net.mode\" (read back: still "
              "there)\r\n!>> ");
    EXPECT_EQ(type(*cli, "show kescfg"), "show kescfg\r\n*** No items match \"kescfg..*\"\r\n!>> ");
    EXPECT_EQ(type(*cli, "reset"), "reset\r\nDid you mean \"reset factory\"?\r\n!>> ");
}

TEST_F(CliPty, SetmAndModmAgainstTheServer)
{
    auto cli = start_cli();
    EXPECT_EQ(type(*cli, "setm kescfg.m.a one two; kescfg.m.b i:7"),
              "setm kescfg.m.a one two; kescfg.m.b i:7\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.m.a"), "val kescfg.m.a\r\none two\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.m.b"), "val kescfg.m.b\r\n7\r\n!>> ");
    // This server has no modifyv handler, so the platform answers "not
    // answered": every item is reported with that, nothing changes, and the
    // tool goes on.
    const std::string code = std::to_string(-ENOMSG);
    EXPECT_EQ(type(*cli, "modm kescfg.m.a 1;kescfg.m.c 2"),
              "modm kescfg.m.a 1;kescfg.m.c 2\r\n*** Cannot set \"kescfg.m.a\" (error " + code +
                  ")\r\n*** Cannot set \"kescfg.m.c\" (error " + code + ")\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.m.a"), "val kescfg.m.a\r\none two\r\n!>> ");
}

TEST_F(CliPty, ValIsBareWhenStandardOutputIsAFile)
{
    const std::string out = dir_.file("out.txt");
    // A first tool waits for the server and writes the values.
    auto first = start_cli();
    type(*first, "set kescfg.net.mode on");
    type(*first, "set kescfg.net.count i:5");
    first->send("\x04");
    EXPECT_EQ(first->wait_exit(), 0);

    // The host's shell redirects; the tool's own command line may put the
    // emulator in front of it.
    std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh",
                                     out};
    for (const std::string &w : testsupport::command_line({testsupport::bin("kescfg_cli")}))
        argv.push_back(w);
    auto cli = start_cli(argv);
    // The prompt and the echo stay on the terminal; the file gets only what
    // the commands print, the values of val without line ends.
    EXPECT_EQ(type(*cli, "val kescfg.net.mode"), "val kescfg.net.mode\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.net.count"), "val kescfg.net.count\r\n!>> ");
    EXPECT_EQ(type(*cli, "get kescfg.net.mode"), "get kescfg.net.mode\r\n!>> ");
    cli->send("\x04");
    EXPECT_EQ(cli->wait_exit(), 0);
    EXPECT_EQ(testsupport::read_file(out),
              "on5" + item_line("kescfg.net.mode", "string: \"on\"\n"));
}

// A value from outside can hold control bytes that would paint a fake
// answer on the operator's terminal: on a terminal, val and the item lines
// show them escaped; into a pipe val stays byte-exact.
TEST_F(CliPty, ControlBytesOfValuesAreEscapedOnTheTerminalOnly)
{
    auto first = start_cli();
    first->send("\x04");
    EXPECT_EQ(first->wait_exit(), 0);
    const std::string value = "off\x1b[2K\r!>> get kescfg.net.mode\x07";
    testsupport::RunResult set =
        testsupport::run(testsupport::command_line(
                             {testsupport::bin("kescfg_cli"), "set", "kescfg.net.mode", value}),
                         env_);
    ASSERT_EQ(set.status, 0) << set.output;

    auto cli = start_cli();
    const std::string shown = "off\\x1b[2K\\r!>> get kescfg.net.mode\\x07";
    EXPECT_EQ(type(*cli, "val kescfg.net.mode"), "val kescfg.net.mode\r\n" + shown + "\r\n!>> ");
    EXPECT_EQ(type(*cli, "get kescfg.net.mode"),
              "get kescfg.net.mode\r\n" +
                  item_line("kescfg.net.mode", "string: \"" + shown + "\"\r\n") + "!>> ");
    cli->send("\x04");
    EXPECT_EQ(cli->wait_exit(), 0);

    testsupport::RunResult val = testsupport::run(
        testsupport::command_line({testsupport::bin("kescfg_cli"), "val", "kescfg.net.mode"}),
        env_);
    EXPECT_EQ(val.status, 0);
    EXPECT_EQ(val.output, value);
}

TEST_F(CliPty, UpKeyRecallsTheLastLines)
{
    auto cli = start_cli();
    type(*cli, "set kescfg.h.a first");
    type(*cli, "get kescfg.h.a");
    cli->clear_output();
    cli->send(kUp);
    ASSERT_TRUE(cli->wait_for_output("get kescfg.h.a")) << cli->output();
    cli->send(kUp);
    // The recalled line replaces the shown one.
    ASSERT_TRUE(cli->wait_for_output("\033[14D\033[0Kset kescfg.h.a first")) << cli->output();
    cli->send("\033[B");
    ASSERT_TRUE(cli->wait_for_output("\033[20D\033[0Kget kescfg.h.a")) << cli->output();
    cli->clear_output();
    cli->send("\r");
    ASSERT_TRUE(cli->wait_for_output(item_line("kescfg.h.a", "string: \"first\"\r\n") + kPrompt))
        << cli->output();
}

TEST_F(CliPty, CursorKeysEditTheLine)
{
    auto cli = start_cli();
    type(*cli, "set kescfg.k.a edited");
    std::string lefts;
    for (int i = 0; i < 12; i++)
        lefts += "\033[D";
    // "vl kescfg.k.a": back to the second character, insert the missing one.
    cli->clear_output();
    cli->send("vl kescfg.k.a" + lefts + "a\r");
    ASSERT_TRUE(cli->wait_for_output("\r\nedited\r\n!>> ")) << cli->output();
    // "vaxl kescfg.k.a": the delete key removes the character under the cursor.
    cli->clear_output();
    cli->send("vaxl kescfg.k.a" + lefts + "\033[D\033[3~\r");
    ASSERT_TRUE(cli->wait_for_output("\r\nedited\r\n!>> ")) << cli->output();
}

// UTF-8 text is typed, edited and stored: each character moves and goes as
// one, with its columns; a byte that is no UTF-8 rings the bell and stays
// out of the line.
TEST_F(CliPty, Utf8TextIsTypedAndEditedAsCharacters)
{
    auto cli = start_cli();
    const std::string lefts = "\033[D\033[D\033[D\033[D";
    // "Mxller": back over four letters, the x erased, ü in its place.
    EXPECT_EQ(type(*cli, "set kescfg.u Mxller" + lefts + "\x7f\xc3\xbc"),
              "set kescfg.u Mxller" + lefts + "\b\033[1P\033[4h\xc3\xbc\033[4l\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.u"), "val kescfg.u\r\nM\xc3\xbcller\r\n!>> ");
    // Two wide characters, a byte that begins nothing, one back over the
    // second, the first erased, and a sequence cut by a letter.
    EXPECT_EQ(type(*cli, "set kescfg.v a\xe4\xb8\xad\xe6\x96\x87\xff\033[D\x7f\xc3"
                         "b"),
              "set kescfg.v a\xe4\xb8\xad\xe6\x96\x87\a\033[2D\b\b\033[2P\a\033[4hb\033["
              "4l\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.v"), "val kescfg.v\r\nab\xe6\x96\x87\r\n!>> ");
}

// What the tool's terminal shows: a VT100 screen fed with all that the tool
// wrote since it was made, the prompt at its top-left, as start_cli() and
// type() leave it.
class ShownScreen
{
  public:
    ShownScreen(testsupport::PtyProcess &cli, int cols) : cli_(cli), screen_(24, cols)
    {
        cli_.clear_output();
        screen_.feed(kPrompt);
    }
    // True once the screen shows rows with the cursor at row and col, false
    // at the deadline.
    bool shows(const std::vector<std::string> &rows, int row, int col)
    {
        return testsupport::wait_until([&] {
            update();
            return screen_.rows() == rows && screen_.cursor_row() == row &&
                   screen_.cursor_col() == col;
        });
    }
    // The terminal gets cols columns; the tool hears of it by SIGWINCH.
    void resize(int cols)
    {
        update();
        screen_.resize(cols);
        struct winsize size {
        };
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(cols);
        ASSERT_EQ(ioctl(cli_.master_fd(), TIOCSWINSZ, &size), 0);
        cli_.signal(SIGWINCH);
    }
    std::string dump()
    {
        update();
        return screen_.dump();
    }

  private:
    void update()
    {
        std::string out = cli_.output();
        screen_.feed(out.substr(fed_));
        fed_ = out.size();
    }
    testsupport::PtyProcess &cli_;
    testsupport::Vt100Screen screen_;
    size_t fed_ = 0;
};

// text in rows of cols characters (ASCII), as the terminal wraps it.
std::vector<std::string> wrapped(const std::string &text, size_t cols)
{
    std::vector<std::string> rows;
    for (size_t at = 0; at < text.size(); at += cols)
        rows.push_back(text.substr(at, cols));
    return rows;
}

std::string keys_times(const std::string &key, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += key;
    return out;
}

// A line wider than the terminal: moving back past the wrap points,
// inserting and erasing in the middle, recalling it and a short line over
// it, and the terminal's width changing under it keep the screen and the
// line together.
TEST_F(CliPty, LinesWiderThanTheTerminal)
{
    const int cols = 20;
    auto cli = start_cli({}, cols);
    const std::string left = "\033[D";
    const std::string right = "\033[C";
    const std::string typed = "set kescfg.w.a 0123456789abcdefghijklmnopqrstuvwxyz";
    {
        ShownScreen screen(*cli, cols);
        cli->send(typed);
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + typed, cols), 2, 15)) << screen.dump();
        // Back to the first row, where the value begins.
        cli->send(keys_times(left, 36));
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + typed, cols), 0, 19)) << screen.dump();
        cli->send("XY");
        std::string line = "set kescfg.w.a XY0123456789abcdefghijklmnopqrstuvwxyz";
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + line, cols), 1, 1)) << screen.dump();
        // Forward to the third row, one back and one under the cursor gone.
        cli->send(keys_times(right, 20) + "\x7f\033[3~");
        line = "set kescfg.w.a XY0123456789abcdefghilmnopqrstuvwxyz";
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + line, cols), 2, 0)) << screen.dump();
    }
    type(*cli, "");
    const std::string value = "XY0123456789abcdefghilmnopqrstuvwxyz";
    EXPECT_EQ(type(*cli, "val kescfg.w.a"), "val kescfg.w.a\r\n" + value + "\r\n!>> ");

    const std::string recalled = "set kescfg.w.a " + value;
    {
        ShownScreen screen(*cli, cols);
        cli->send("\033[A\033[A");
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + recalled, cols), 2, 15)) << screen.dump();
        cli->send("\033[B");
        ASSERT_TRUE(screen.shows({"!>> val kescfg.w.a"}, 0, 18)) << screen.dump();
        cli->send("\033[A");
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + recalled, cols), 2, 15)) << screen.dump();

        // Wider, then narrower than at the start, then a key at the end.
        screen.resize(32);
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + recalled, 32), 1, 23)) << screen.dump();
        screen.resize(12);
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + recalled, 12), 4, 7)) << screen.dump();
        cli->send(keys_times(left, 8) + "!");
        const std::string edited = "set kescfg.w.a XY0123456789abcdefghilmnopqr!stuvwxyz";
        ASSERT_TRUE(screen.shows(wrapped(kPrompt + edited, 12), 4, 0)) << screen.dump();
    }
    type(*cli, "");
    // At 12 columns the prompt and "val kesc" fill a row, and the echo goes
    // on on the next.
    std::string shown = type(*cli, "val kescfg.w.a");
    EXPECT_NE(shown.find("\r\nXY0123456789abcdefghilmnopqr!stuvwxyz\r\n!>> "), std::string::npos)
        << shown;
}

TEST_F(CliPty, TabCompletesCommandWords)
{
    auto cli = start_cli();
    cli->send("va\t");
    ASSERT_TRUE(cli->wait_for_output("val ")) << cli->output();
    EXPECT_EQ(type(*cli, "kescfg.probe"), "kescfg.probe\r\n!>> ");

    // Several candidates are listed, then the prompt and the common prefix.
    cli->clear_output();
    cli->send("se\t");
    ASSERT_TRUE(cli->wait_for_output("\r\nset                       setm                      \r\n"
                                     "!>> set"))
        << cli->output();
    EXPECT_EQ(type(*cli, " kescfg.t.a x"), " kescfg.t.a x\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.t.a"), "val kescfg.t.a\r\nx\r\n!>> ");

    // Only the command word completes.
    cli->clear_output();
    cli->send("get se\t\r");
    ASSERT_TRUE(cli->wait_for_output("*** Cannot read \"se\"")) << cli->output();
}

TEST_F(CliPty, LinesOfUpTo1023Characters)
{
    auto cli = start_cli();
    type(*cli, "set kescfg.l.a long");
    // 1023 characters fit; the 1024th rings the bell and is dropped.
    std::string line = "val kescfg.l.a";
    line += std::string(1023 - line.size(), ' ');
    cli->clear_output();
    cli->send(line + "x\r");
    ASSERT_TRUE(cli->wait_for_output("\a\r\nlong\r\n!>> ")) << cli->output();
}

TEST_F(CliPty, ControlDEndsTheToolAndRestoresTheTerminal)
{
    struct termios before;
    auto cli = start_cli();
    type(*cli, "set kescfg.e.a x");
    // A control-D inside a line only rings the bell.
    cli->clear_output();
    cli->send("ab\x04");
    ASSERT_TRUE(cli->wait_for_output("ab\a")) << cli->output();
    cli->send("\b\b");
    ASSERT_EQ(tcgetattr(cli->master_fd(), &before), 0);
    EXPECT_EQ(before.c_lflag & ICANON, 0u) << "raw while running";
    cli->send("\x04");
    EXPECT_EQ(cli->wait_exit(), 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(cli->master_fd(), &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
}

TEST_F(CliPty, SignalEndsRestoreTheTerminal)
{
    // Control-\ at the keyboard, signals from outside, and crashes.
    // (Control-C at the keyboard is a key of the line.)
    struct Case {
        int sig;
        const char *key;
    } cases[] = {{SIGINT, nullptr}, {SIGQUIT, "\x1c"},  {SIGTERM, nullptr},
                 {SIGHUP, nullptr}, {SIGSEGV, nullptr}, {SIGABRT, nullptr}};
    for (const Case &c : cases) {
        auto cli = start_cli();
        if (c.key)
            cli->send(c.key);
        else
            cli->signal(c.sig);
        EXPECT_NE(cli->wait_exit(), -1) << "signal " << c.sig;
        struct termios after;
        ASSERT_EQ(tcgetattr(cli->master_fd(), &after), 0);
        EXPECT_NE(after.c_lflag & ICANON, 0u) << "signal " << c.sig;
        EXPECT_NE(after.c_lflag & ECHO, 0u) << "signal " << c.sig;
    }
}

// A stop from outside, meanwhile a shell puts its own modes on the
// terminal: on the continue the tool takes the terminal again and shows its
// prompt and the line as far as it was typed.
TEST_F(CliPty, ContinueAfterAStopTakesTheTerminalAgain)
{
    auto cli = start_cli();
    cli->send("ge");
    ASSERT_TRUE(cli->wait_for_output("ge")) << cli->output();
    cli->signal(SIGSTOP);
    struct termios modes;
    ASSERT_EQ(tcgetattr(cli->master_fd(), &modes), 0);
    modes.c_lflag |= ICANON | ECHO;
    modes.c_iflag |= ICRNL;
    ASSERT_EQ(tcsetattr(cli->master_fd(), TCSANOW, &modes), 0);
    cli->clear_output();
    cli->signal(SIGCONT);
    ASSERT_TRUE(cli->wait_for_output(std::string("\r\033[K") + kPrompt + "ge")) << cli->output();
    ASSERT_EQ(tcgetattr(cli->master_fd(), &modes), 0);
    EXPECT_EQ(modes.c_lflag & (ICANON | ECHO), 0u);
    // One echo, keys at once: the line is the tool's again.
    EXPECT_EQ(type(*cli, "t kescfg.probe"),
              "t kescfg.probe\r\n*** Cannot find \"kescfg.probe\" (error=-5)\r\n!>> ");
}

// Control-Z at a shell with job control: the tool stops and hands the
// terminal back; after fg it takes it again.
TEST_F(CliPty, ControlZAndFgUnderAJobControlShell)
{
    // The server answers before the tool under the shell starts.
    auto job_shell = start_cli_in_a_job_shell();
    ASSERT_TRUE(job_shell);
    testsupport::PtyProcess &shell = *job_shell;
    shell.send("ge");
    ASSERT_TRUE(shell.wait_for_output("ge")) << shell.output();

    shell.clear_output();
    shell.send("\x1a");
    ASSERT_TRUE(shell.wait_for_output("Stopped")) << shell.output();
    ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();

    shell.clear_output();
    shell.send("fg\r");
    ASSERT_TRUE(shell.wait_for_output(std::string("\r\033[K") + kPrompt + "ge")) << shell.output();
    shell.clear_output();
    shell.send("t kescfg.probe\r");
    ASSERT_TRUE(shell.wait_for_output("\r\n!>> ")) << shell.output();
    EXPECT_EQ(shell.output(),
              "t kescfg.probe\r\n*** Cannot find \"kescfg.probe\" (error=-5)\r\n!>> ");

    shell.clear_output();
    shell.send("\x04");
    ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();
    shell.send("exit\r");
    EXPECT_EQ(shell.wait_exit(), 0);
}

// The state letter of a process (/proc/PID/stat), or 0 when it is gone.
char process_state(int pid)
{
    std::string stat;
    try {
        stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return 0;
    }
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Control-Z and fg under a wrapper script: the tool shares the wrapper's
// process group, and the shell takes the terminal back as soon as the
// wrapper has stopped, maybe while the tool is still in its stop handler.
// The late stop is forced in some cycles (the wrapper stopped first, the
// tool a moment later in the background); every cycle must bring the tool
// back with its line.
TEST_F(CliPty, ControlZAndFgUnderAWrapperEveryTime)
{
    auto first = start_cli();
    first->send("\x04");
    ASSERT_EQ(first->wait_exit(), 0);

    testsupport::TempDir dir;
    std::map<std::string, std::string> env = env_;
    env["VORN_LOG"] = "syslog";
    env["PS1"] = "shell$ ";
    env["TERM"] = "dumb";
    env["INPUTRC"] = "/dev/null";
    env["HISTFILE"] = "/dev/null";
    testsupport::PtyProcess shell({"/bin/bash", "--norc", "--noprofile", "-i"}, env);
    ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();
    std::string command;
    for (const std::string &word : testsupport::command_line({testsupport::bin("kescfg_cli")}))
        command += (command.empty() ? "" : " ") + word;
    shell.clear_output();
    shell.send("sh -c 'echo $$ > " + dir.file("sh.pid") + "; " + command +
               "; echo wrapper-done'\r");
    ASSERT_TRUE(shell.wait_for_output(kPrompt)) << shell.output();
    shell.send("ge");
    ASSERT_TRUE(shell.wait_for_output("ge")) << shell.output();
    int sh_pid = std::atoi(testsupport::read_file(dir.file("sh.pid")).c_str());
    std::string children = testsupport::read_file("/proc/" + std::to_string(sh_pid) + "/task/" +
                                                  std::to_string(sh_pid) + "/children");
    int cli_pid = std::atoi(children.c_str());
    ASSERT_GT(cli_pid, 0) << children;

    for (int cycle = 0; cycle < 20; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        shell.clear_output();
        if (cycle % 4 == 3) {
            kill(sh_pid, SIGTSTP);
            ASSERT_TRUE(shell.wait_for_output("Stopped")) << shell.output();
            ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();
            kill(cli_pid, SIGTSTP);
            ASSERT_TRUE(testsupport::wait_until([&] { return process_state(cli_pid) == 'T'; }));
        } else {
            shell.send("\x1a");
            ASSERT_TRUE(shell.wait_for_output("Stopped")) << shell.output();
            ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();
        }
        // fg once the tool itself has stopped, as an operator's fg comes.
        ASSERT_TRUE(testsupport::wait_until([&] { return process_state(cli_pid) == 'T'; }));
        shell.clear_output();
        shell.send("fg\r");
        ASSERT_TRUE(shell.wait_for_output(std::string("\r\033[K") + kPrompt + "ge"))
            << shell.output();
    }
    shell.clear_output();
    shell.send("t kescfg.probe\r");
    ASSERT_TRUE(shell.wait_for_output("\r\n!>> ")) << shell.output();
    shell.clear_output();
    shell.send("\x04");
    ASSERT_TRUE(shell.wait_for_output("wrapper-done")) << shell.output();
    ASSERT_TRUE(shell.wait_for_output("shell$ ")) << shell.output();
    shell.send("exit\r");
    EXPECT_EQ(shell.wait_exit(), 0);
}

// A stop and a continue sent together, again and again, to the tool as a
// job of a job-control shell: the continue may come while the stop is
// being delivered, before or inside the stop handler. Whatever the order,
// the last word is the continue, so the tool must never stay stopped.
TEST_F(CliPty, StopAndContinueTogetherNeverLeaveTheToolStopped)
{
    auto job_shell = start_cli_in_a_job_shell();
    ASSERT_TRUE(job_shell);
    testsupport::PtyProcess &shell = *job_shell;
    // Signals only once the tool is on the bus and at its prompt.
    shell.send("get kescfg.probe\r");
    ASSERT_TRUE(shell.wait_for_output("(error=-5)\r\n!>> ")) << shell.output();
    std::string children =
        testsupport::read_file("/proc/" + std::to_string(shell.pid()) + "/task/" +
                               std::to_string(shell.pid()) + "/children");
    int cli_pid = std::atoi(children.c_str());
    ASSERT_GT(cli_pid, 0) << children;

    // Settled: sleeping ('S'), or stopped ('T'). A stop seen after the
    // continue was sent is one that no signal will end.
    auto settled = [&] {
        char state = 0;
        testsupport::wait_until([&] {
            shell.output(); // the redraws must not fill the terminal
            state = process_state(cli_pid);
            return state == 'S' || state == 'T';
        });
        return state;
    };
    for (int round = 0; round < 1000; round++) {
        kill(cli_pid, SIGTSTP);
        kill(cli_pid, SIGCONT);
        ASSERT_EQ(settled(), 'S') << "round " << round;
    }
}

// The editor's keys, each as the byte sequences terminals send for it,
// typed into a line and judged on the screen: the line shown and the
// cursor's column (the prompt takes four). Control-C drops each line.
TEST_F(CliPty, EditorKeysAsTerminalsSendThem)
{
    auto cli = start_cli();
    const std::string left = "\033[D";
    struct Case {
        std::string keys;
        std::string line;
        int col;
    } cases[] = {
        // Home: xterm, VT220, rxvt and the application-mode forms.
        {"get kescfg\033[HX", "Xget kescfg", 5},
        {"get kescfg\033OHX", "Xget kescfg", 5},
        {"get kescfg\033[1~X", "Xget kescfg", 5},
        {"get kescfg\033[7~X", "Xget kescfg", 5},
        // End, after Home, in the same forms; the typing goes on at the end.
        {"get kescfg\033[H\033[F.u", "get kescfg.u", 16},
        {"get kescfg\033[H\033OF.u", "get kescfg.u", 16},
        {"get kescfg\033[H\033[4~.u", "get kescfg.u", 16},
        {"get kescfg\033[H\033[8~.u", "get kescfg.u", 16},
        // Delete takes the character under the cursor.
        {"abcd" + left + left + "\033[3~", "abd", 6},
        // Control-Left and Control-Right by words: xterm, VT220, rxvt.
        {"get kescfg.a\033[1;5DX", "get Xkescfg.a", 9},
        {"get kescfg.a\033[5DX", "get Xkescfg.a", 9},
        {"get kescfg.a\033OdX", "get Xkescfg.a", 9},
        {"get kescfg.a\033[H\033[1;5CX", "getX kescfg.a", 8},
        {"get kescfg.a\033[H\033[5CX", "getX kescfg.a", 8},
        {"get kescfg.a\033[H\033OcX", "getX kescfg.a", 8},
        {"get kescfg.a b\033[H\033[1;5C\033[1;5CX", "get kescfg.aX b", 17},
        // Control-A, E, U, K, W with readline's meanings.
        {"abc\x01X", "Xabc", 5},
        {"abc\x01\x05"
         "d",
         "abcd", 8},
        {"get kescfg\033[1;5D\x15", "kescfg", 4},
        {"get kescfg\033[1;5D\x0b", "get", 8},
        {"set kescfg.a val\x17", "set kescfg.a", 17},
        {"set kescfg.a val  \x17\x17", "set", 8},
        // Keys the editor does not know insert nothing: PgUp, PgDn, F1, F5.
        {"ab\033[5~\033[6~\033OP\033[15~c", "abc", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testsupport::hex(c.keys));
        {
            ShownScreen screen(*cli, 80);
            cli->send(c.keys);
            EXPECT_TRUE(screen.shows({kPrompt + c.line}, 0, c.col)) << screen.dump();
        }
        cli->clear_output();
        cli->send("\x03");
        ASSERT_TRUE(cli->wait_for_output(std::string("^C\r\n") + kPrompt)) << cli->output();
    }
    // Control-L: the screen cleared, the prompt and the line at its top.
    type(*cli, "set kescfg.k.l x");
    {
        ShownScreen screen(*cli, 80);
        cli->send("va\x0c");
        // The line as typed looks the same: the screen is judged once the
        // clearing has come.
        ASSERT_TRUE(cli->wait_for_output("\033[2J")) << cli->output();
        EXPECT_TRUE(screen.shows({"!>> va"}, 0, 6)) << screen.dump();
    }
    EXPECT_EQ(type(*cli, "l kescfg.k.l"), "l kescfg.k.l\r\nx\r\n!>> ");
}

// Control-C at the prompt drops the line being typed and gives a new
// prompt on a new line; during a watch it ends the watch; only Control-D
// ends the tool.
TEST_F(CliPty, ControlCDropsTheLineOrEndsTheWatch)
{
    auto cli = start_cli();
    type(*cli, "set kescfg.c.a one");
    cli->clear_output();
    cli->send("get kescfg.c.a\x03");
    ASSERT_TRUE(cli->wait_for_output("get kescfg.c.a^C\r\n!>> ")) << cli->output();
    // On an empty line too; nothing of the dropped line is run.
    cli->clear_output();
    cli->send("\x03");
    ASSERT_TRUE(cli->wait_for_output("^C\r\n!>> ")) << cli->output();
    EXPECT_EQ(cli->output(), "^C\r\n!>> ");
    EXPECT_EQ(type(*cli, "val kescfg.c.a"), "val kescfg.c.a\r\none\r\n!>> ");

    cli->send("watch kescfg.c\r");
    ASSERT_TRUE(cli->wait_for_output("any key ends it\r\n")) << cli->output();
    cli->clear_output();
    cli->send("\x03");
    ASSERT_TRUE(cli->wait_for_output(kPrompt)) << cli->output();
    EXPECT_EQ(cli->output(), kPrompt);
    EXPECT_EQ(type(*cli, "val kescfg.c.a"), "val kescfg.c.a\r\none\r\n!>> ");
    cli->send("\x04");
    EXPECT_EQ(cli->wait_exit(), 0);
}

// The history outlives the tool: kept in the file KESCFG_CLI_HISTORY names
// (mode 0600, at most the last 16 lines), and taken up by the next start.
TEST_F(CliPty, HistoryIsKeptInItsFile)
{
    const std::string file = dir_.file("history");
    env_["KESCFG_CLI_HISTORY"] = file;
    {
        auto cli = start_cli();
        for (int i = 0; i < 20; i++)
            type(*cli, "get kescfg.h" + std::to_string(i));
        cli->send("\x04");
        EXPECT_EQ(cli->wait_exit(), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string kept = testsupport::read_file(file);
    EXPECT_EQ(kept.rfind("get kescfg.h4\n", 0), 0u) << kept;
    EXPECT_NE(kept.find("get kescfg.h19\n"), std::string::npos) << kept;
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 16) << kept;

    // The newest line is the start's own probe, the one before it the
    // last line of the run before.
    auto again = start_cli();
    again->clear_output();
    again->send(std::string(kUp) + kUp);
    ASSERT_TRUE(again->wait_for_output("get kescfg.h19")) << again->output();
    again->send("\x03");
    again->send("\x04");
    EXPECT_EQ(again->wait_exit(), 0);

    // An empty name turns the history off: nothing is written.
    env_["KESCFG_CLI_HISTORY"] = "";
    ASSERT_EQ(unlink(file.c_str()), 0);
    auto none = start_cli();
    type(*none, "get kescfg.none");
    none->send("\x04");
    EXPECT_EQ(none->wait_exit(), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

// watch at the prompt: changes show as they come, any key ends the watch
// and the prompt is back. The changes are the server's own notifications of
// writes made by a second tool.
TEST_F(CliPty, WatchShowsChangesUntilAKey)
{
    auto cli = start_cli();
    cli->send("watch kescfg.w\r");
    ASSERT_TRUE(cli->wait_for_output("Watching \"kescfg.w\", any key ends it\r\n"))
        << cli->output();
    testsupport::RunResult set = testsupport::run(
        {testsupport::bin("kescfg_cli"), "setm", "kescfg.w.a", "on;", "kescfg.x", "no"}, env_);
    ASSERT_EQ(set.status, 0) << set.output;
    // The change carries the string as written, with its terminating zero
    // byte, which is no part of the text shown.
    ASSERT_TRUE(cli->wait_for_output(item_line("kescfg.w.a", "string: \"on\"\r\n")))
        << cli->output();
    EXPECT_EQ(cli->output().find("kescfg.x"), std::string::npos) << cli->output();
    cli->clear_output();
    cli->send("q");
    ASSERT_TRUE(cli->wait_for_output(kPrompt)) << cli->output();
    EXPECT_EQ(cli->output(), kPrompt) << "the key is not taken for the line";
    EXPECT_EQ(type(*cli, "val kescfg.w.a"), "val kescfg.w.a\r\non\r\n!>> ");
}

// Tab after the command word completes setting names from the server's
// listing; here a scripted server that lists what was written to it.
TEST(CliPtyNames, TabCompletesSettingNames)
{
    testsupport::PrivateBus bus;
    testsupport::Process server({testsupport::bin("scripted_peer"), "listing_server",
                                 "provide kes_config.", "filter kes_config.", "store"});
    ASSERT_TRUE(server.wait_for_output("READY\n")) << server.output();
    testsupport::PtyProcess cli({testsupport::bin("kescfg_cli")}, {{"VORN_LOG", "syslog"}});
    ASSERT_TRUE(cli.wait_for_output(kPrompt)) << cli.output();
    auto type_line = [&](const std::string &line) {
        cli.clear_output();
        cli.send(line + "\r");
        EXPECT_TRUE(cli.wait_for_output(std::string("\r\n") + kPrompt)) << cli.output();
        return cli.output();
    };
    for (const char *line : {"set kescfg.net.mode on", "set kescfg.net.mtu i:1500",
                             "set kescfg.net.dns x", "set kescfg.name y"})
        ASSERT_EQ(type_line(line), std::string(line) + "\r\n" + kPrompt);

    // One candidate: completed with a blank after it.
    cli.clear_output();
    cli.send("get kescfg.net.d\t");
    ASSERT_TRUE(cli.wait_for_output("get kescfg.net.dns ")) << cli.output();
    EXPECT_EQ(type_line(""), "\r\n" + item_line("kescfg.net.dns", "string: \"x\"\r\n") + kPrompt);

    // Several: listed, then the common prefix.
    cli.clear_output();
    cli.send("val kescfg.net.m\t");
    ASSERT_TRUE(cli.wait_for_output("\r\nkescfg.net.mode           kescfg.net.mtu            \r\n"
                                    "!>> val kescfg.net.m"))
        << cli.output();
    EXPECT_EQ(type_line("tu"), "tu\r\n1500\r\n!>> ");

    // Nothing matches: the line stays as typed.
    cli.clear_output();
    cli.send("get kescfg.zz\t\r");
    ASSERT_TRUE(cli.wait_for_output("*** Cannot find \"kescfg.zz\" (error=-5)")) << cli.output();
}

// A name from a listing with bytes that drive a terminal: shown escaped, the
// type column where the escaped name puts it, and never offered by Tab.
TEST(CliPtyNames, NamesFromAListingAreShownEscaped)
{
    testsupport::PrivateBus bus;
    testsupport::Process server({testsupport::bin("scripted_peer"), "listing_server",
                                 "provide kes_config.", "filter kes_config.", "store"});
    ASSERT_TRUE(server.wait_for_output("READY\n")) << server.output();
    const std::string name = "kescfg.\x1b[7mx\\";
    testsupport::RunResult set =
        testsupport::run({testsupport::bin("kescfg_cli"), "set", name, "v\x1b[2J"});
    ASSERT_EQ(set.status, 0) << set.output;
    testsupport::PtyProcess cli({testsupport::bin("kescfg_cli")}, {{"VORN_LOG", "syslog"}});
    ASSERT_TRUE(cli.wait_for_output(kPrompt)) << cli.output();
    cli.clear_output();
    cli.send("show kescfg\r");
    ASSERT_TRUE(cli.wait_for_output("\r\n" + std::string(kPrompt))) << cli.output();
    EXPECT_EQ(cli.output(), "show kescfg\r\n" +
                                item_line("kescfg.\\x1b[7mx\\\\", "string: \"v\\x1b[2J\"\r\n") +
                                kPrompt);
    cli.clear_output();
    cli.send("get kescfg.\t");
    cli.send("\x03");
    ASSERT_TRUE(cli.wait_for_output("^C\r\n" + std::string(kPrompt))) << cli.output();
    EXPECT_EQ(cli.output().find('\x1b'), std::string::npos) << cli.output();
}

TEST(CliNoBus, ReportsAndEndsWithStatusOneOnARestoredTerminal)
{
    testsupport::TempDir dir;
    testsupport::PtyProcess cli({testsupport::bin("kescfg_cli")},
                                {{"CBUS_ADDRESS", "unix:path=" + dir.file("no-bus")}});
    EXPECT_TRUE(cli.wait_for_output("ERROR: Could not connect to cbus server\r\n")) << cli.output();
    EXPECT_EQ(cli.wait_exit(), 1);
    struct termios after;
    ASSERT_EQ(tcgetattr(cli.master_fd(), &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
}

// Without a command and without a terminal nothing can be done: a script
// that starts the tool so learns it from the status.
TEST(CliNoTerminal, EndsAtOnceWithAUsageLineAndStatusTwo)
{
    testsupport::RunResult r = testsupport::run({testsupport::bin("kescfg_cli")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "kescfg_cli: no command, and standard input is not a terminal\n"
                        "Usage: kescfg_cli [--json] [COMMAND [ARG...]]\n"
                        "       kescfg_cli [--json] [-k] -f FILE\n"
                        "       kescfg_cli --help | --version\n");
}

} // namespace
