// The maintenance shell through its real Unix socket: prompt, commands,
// completion and exit; several connections at once; the socket's and the
// directory's protection and the peer check; slow clients; the vorn-shell
// attach tool on a real pty; and the shell of kescfg itself.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kes_io.h"
#include "test_support.h"

using std::chrono::milliseconds;
using testsupport::Process;
using testsupport::PtyProcess;
using testsupport::TempDir;

namespace
{

const milliseconds kDeadline(5000);
const char kPrompt[] = "kescfg:/$ ";
const char kHelpFirst[] = "help           : Show help for commands\n";
const char kHelpLast[] = "smb            : Set memory (8 bit)\n";

std::string strip_blanks(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n' && c != '\r') out += c;
    return out;
}

// A client of the shell socket with bounded waits.
class ShellClient
{
  public:
    explicit ShellClient(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ShellClient()
    {
        if (fd_ >= 0) close(fd_);
    }
    ShellClient(const ShellClient &) = delete;
    ShellClient &operator=(const ShellClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends what the socket takes without waiting; false once the peer is gone.
    bool send_text(const std::string &text) { return kes::send_all(fd_, text, MSG_NOSIGNAL); }
    bool send_nowait(const std::string &text)
    {
        ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    bool wait_for(const std::string &text, milliseconds deadline = kDeadline)
    {
        return testsupport::wait_until(
            [&] {
                pump();
                return out_.find(text) != std::string::npos;
            },
            deadline);
    }
    // No more input from this side; the shell may still answer.
    void shut_write() { shutdown(fd_, SHUT_WR); }
    void close_now()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool wait_closed(milliseconds deadline = kDeadline)
    {
        return testsupport::wait_until(
            [&] {
                pump();
                return closed_;
            },
            deadline);
    }
    std::string take()
    {
        pump();
        std::string out;
        out.swap(out_);
        return out;
    }

  private:
    void pump()
    {
        char buf[65536];
        while (fd_ >= 0 && !closed_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
            ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                // Keep memory small for floods: only the tail matters then.
                out_.append(buf, static_cast<size_t>(n));
                if (out_.size() > (1u << 20)) out_.erase(0, out_.size() - 4096);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed_ = true;
            }
        }
    }
    int fd_ = -1;
    bool closed_ = false;
    std::string out_;
};

// The shell host on a private run directory.
class HostedShell
{
  public:
    explicit HostedShell(const std::string &run_dir)
        : proc_(new Process({testsupport::bin("shell_host")},
                            {{"VORN_RUN_DIR", run_dir}, {"VORN_LOG", "stderr"}}))
    {
    }
    bool ready() { return proc_->wait_for_output("ready\n"); }
    Process &proc() { return *proc_; }
    std::string known_address() { return printed("known "); }
    // A readable range of 32 MiB.
    std::string big_address() { return printed("big "); }

  private:
    std::string printed(const std::string &label)
    {
        std::string out = proc_->output();
        size_t at = out.find(label);
        if (at == std::string::npos) return "";
        return out.substr(at + label.size(), out.find('\n', at) - at - label.size());
    }
    std::unique_ptr<Process> proc_;
};

class ShellSocket : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        host_.reset(new HostedShell(dir_.path()));
        ASSERT_TRUE(host_->ready()) << host_->proc().output();
    }
    std::string socket_path() const { return dir_.file("kescfg.shell"); }
    TempDir dir_;
    std::unique_ptr<HostedShell> host_;
};

TEST_F(ShellSocket, PromptHelpDisplayCompletionAndExit)
{
    ShellClient c(socket_path());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.wait_for(kPrompt));
    EXPECT_EQ(c.take(), kPrompt);

    c.send_text("help\r");
    ASSERT_TRUE(c.wait_for(std::string(kHelpLast) + kPrompt));
    std::string out = c.take();
    EXPECT_EQ(out.find("help\n"), 0u) << out;
    EXPECT_NE(out.find(kHelpFirst), std::string::npos) << out;

    std::string addr = host_->known_address();
    ASSERT_FALSE(addr.empty());
    c.send_text("dmb " + addr + " 4\r");
    ASSERT_TRUE(c.wait_for(kPrompt));
    EXPECT_NE(strip_blanks(c.take()).find("4b6573a5"), std::string::npos);

    // A store through the shell lands in the server's memory.
    c.send_text("smb " + addr + " 99\rdmb " + addr + " 4\r");
    ASSERT_TRUE(c.wait_for(std::string(kPrompt) + "dmb"));
    ASSERT_TRUE(c.wait_for("\n" + std::string(kPrompt)));
    EXPECT_NE(strip_blanks(c.take()).find("996573a5"), std::string::npos);

    c.send_text("he\t");
    ASSERT_TRUE(c.wait_for("help "));
    EXPECT_EQ(c.take(), "help ");
    c.send_text("\r");
    ASSERT_TRUE(c.wait_for(std::string(kHelpLast) + kPrompt));
    c.take();

    // The shell's keys stay ASCII: each byte of a UTF-8 letter rings the bell.
    c.send_text("x\xc3\xbc\x7f\r");
    ASSERT_TRUE(c.wait_for(kPrompt));
    EXPECT_EQ(c.take(), "x\a\a\b\033[1P\n" + std::string(kPrompt));

    c.send_text("exit\r");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(c.take(), "exit\n");
    EXPECT_TRUE(host_->proc().running());
}

TEST_F(ShellSocket, TwoConnectionsEachGetTheirOwnOutput)
{
    ShellClient a(socket_path());
    ShellClient b(socket_path());
    ASSERT_TRUE(a.wait_for(kPrompt));
    ASSERT_TRUE(b.wait_for(kPrompt));
    a.take();
    b.take();

    a.send_text("help dm\r");
    b.send_text("nosuch\r");
    ASSERT_TRUE(a.wait_for("No syntax description\n" + std::string(kPrompt)));
    ASSERT_TRUE(b.wait_for("nosuch: command not found\n" + std::string(kPrompt)));
    std::string out_a = a.take();
    std::string out_b = b.take();
    EXPECT_EQ(out_a.find("nosuch"), std::string::npos);
    EXPECT_EQ(out_b.find("Display"), std::string::npos);

    // Each connection has its own line and history.
    a.send_text("he");
    b.send_text("\033[A");
    ASSERT_TRUE(b.wait_for("nosuch"));
    b.send_text("\r");
    ASSERT_TRUE(b.wait_for("command not found"));
    a.send_text("lp dmb\r");
    ASSERT_TRUE(a.wait_for("Display Memory (8 bit)"));

    // One going away leaves the other served; nothing reaches the host's own
    // output.
    b.send_text("exit\r");
    EXPECT_TRUE(b.wait_closed());
    a.take();
    a.send_text("help sm\r");
    EXPECT_TRUE(a.wait_for("Set memory (32 bit)"));
    EXPECT_EQ(host_->proc().output().find("Set memory"), std::string::npos);
}

TEST_F(ShellSocket, SocketAndDirectoryArePrivate)
{
    struct stat st;
    ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // A missing run directory is made 0700.
    std::string fresh = dir_.file("fresh");
    HostedShell other(fresh);
    ASSERT_TRUE(other.ready()) << other.proc().output();
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ShellClient c(fresh + "/kescfg.shell");
    EXPECT_TRUE(c.wait_for(kPrompt));

    // One of ours that others may enter is closed to them, then served.
    std::string open_dir = dir_.file("readable");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
    HostedShell third(open_dir);
    ASSERT_TRUE(third.ready()) << third.proc().output();
    ASSERT_EQ(stat(open_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(third.proc().output().find(open_dir + " closed to other users"), std::string::npos)
        << third.proc().output();
    ShellClient d(open_dir + "/kescfg.shell");
    EXPECT_TRUE(d.wait_for(kPrompt));
}

TEST_F(ShellSocket, UnsafeRunDirectoriesAreRefused)
{
    struct Case {
        const char *what;
        std::string dir;
    } cases[] = {
        {"writable by others", dir_.file("open")},
        {"writable by the group", dir_.file("group")},
        {"owned by someone else", dir_.file("foreign")},
        {"a plain file", dir_.file("file")},
        {"a symbolic link", dir_.file("link")},
    };
    ASSERT_EQ(mkdir(cases[0].dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(cases[0].dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(cases[1].dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(cases[1].dir.c_str(), 0770), 0);
    ASSERT_EQ(mkdir(cases[2].dir.c_str(), 0700), 0);
    bool can_chown = chown(cases[2].dir.c_str(), 65534, 65534) == 0;
    testsupport::write_file(cases[3].dir, "x");
    // A link to a private directory of ours: the link itself is not used.
    std::string target = dir_.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), cases[4].dir.c_str()), 0);
    for (const Case &c : cases) {
        if (c.dir == cases[2].dir && !can_chown) continue;
        Process p({testsupport::bin("shell_host")},
                  {{"VORN_RUN_DIR", c.dir}, {"VORN_LOG", "stderr"}});
        EXPECT_EQ(p.wait_exit(), 3) << c.what << ": " << p.output();
        struct stat st;
        EXPECT_NE(lstat((c.dir + "/kescfg.shell").c_str(), &st), 0) << c.what;
    }
}

TEST_F(ShellSocket, SecondServerDoesNotStealALiveSocket)
{
    Process p({testsupport::bin("shell_host")},
              {{"VORN_RUN_DIR", dir_.path()}, {"VORN_LOG", "stderr"}});
    EXPECT_EQ(p.wait_exit(), 3) << p.output();
    ShellClient c(socket_path());
    EXPECT_TRUE(c.wait_for(kPrompt));

    // A socket left by a server that is gone is replaced.
    host_.reset();
    HostedShell again(dir_.path());
    ASSERT_TRUE(again.ready()) << again.proc().output();
    ShellClient d(socket_path());
    EXPECT_TRUE(d.wait_for(kPrompt));
}

TEST_F(ShellSocket, OtherUsersAreRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
    // Without rights on the directory the socket cannot be reached at all.
    // The client goes through command_line itself: setpriv is the host's,
    // vorn-shell may need the emulator in front of it.
    auto as_nobody = [](std::vector<std::string> setpriv) {
        for (const std::string &w :
             testsupport::command_line({testsupport::bin("vorn-shell"), "kescfg"}))
            setpriv.push_back(w);
        return setpriv;
    };
    testsupport::RunResult plain =
        testsupport::run(as_nobody({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
                         {{"VORN_RUN_DIR", dir_.path()}});
    EXPECT_EQ(plain.status, 1) << plain.output;
    EXPECT_NE(plain.output.find("Permission denied"), std::string::npos) << plain.output;

    // With the file permissions overridden the peer check still refuses it.
    testsupport::RunResult forced =
        testsupport::run(as_nobody({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "--inh-caps=+dac_override", "--ambient-caps=+dac_override"}),
                         {{"VORN_RUN_DIR", dir_.path()}});
    if (forced.output.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "ambient capabilities not available: " << forced.output;
    EXPECT_EQ(forced.status, 3) << forced.output;
    EXPECT_EQ(forced.output.find(kPrompt), std::string::npos) << forced.output;
    EXPECT_TRUE(host_->proc().wait_for_output("connection from uid 65534"))
        << host_->proc().output();

    // The server's own user still gets in.
    ShellClient c(socket_path());
    EXPECT_TRUE(c.wait_for(kPrompt));
}

TEST_F(ShellSocket, StalledClientIsDroppedOthersGoOn)
{
    ShellClient stalled(socket_path());
    ShellClient live(socket_path());
    ASSERT_TRUE(live.wait_for(kPrompt));
    live.take();

    // Commands keep coming, their output is never read: once the socket and
    // the queue are full, the client is dropped after the stall time.
    std::string burst;
    for (int i = 0; i < 200; i++)
        burst += "help\r";
    bool dropped = testsupport::wait_until(
        [&] {
            stalled.send_nowait(burst);
            return host_->proc().output().find("takes no output") != std::string::npos;
        },
        milliseconds(30000));
    EXPECT_TRUE(dropped) << host_->proc().output();

    live.send_text("help dm\r");
    EXPECT_TRUE(live.wait_for("No syntax description\n" + std::string(kPrompt)));
    EXPECT_TRUE(stalled.wait_closed());
}

// The dump lines of a memory display ("<address>: ...") in a shell's output.
size_t dump_lines(const std::string &out)
{
    size_t n = 0;
    for (size_t at = out.find(": "); at != std::string::npos; at = out.find(": ", at + 2)) {
        size_t line = out.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        if (at - line == 2 * sizeof(void *)) ++n;
    }
    return n;
}

// A client that says it will send nothing more still gets the whole answer
// of the command it sent, then the shell closes.
TEST_F(ShellSocket, EndOfInputDeliversEverythingQueuedThenCloses)
{
    ShellClient c(socket_path());
    ASSERT_TRUE(c.wait_for(kPrompt));
    c.take();
    // 0x1000 words: 1024 lines, more than the socket buffer holds at once.
    ASSERT_TRUE(c.send_text("dm " + host_->big_address() + " 1000\r"));
    c.shut_write();
    ASSERT_TRUE(c.wait_closed(milliseconds(20000)));
    std::string out = c.take();
    EXPECT_EQ(dump_lines(out), 1024u) << out.size() << " bytes";
    EXPECT_EQ(out.substr(out.size() - strlen(kPrompt)), kPrompt);
}

// A command's output reaches a client that reads it, however much there is;
// the queue limit applies to a client that takes nothing.
TEST_F(ShellSocket, LargeOutputReachesAnAttentiveClient)
{
    ShellClient c(socket_path());
    ASSERT_TRUE(c.wait_for(kPrompt));
    c.take();
    // 0x4000 words: 4096 lines, several times the socket buffer and queue.
    ASSERT_TRUE(c.send_text("dm " + host_->big_address() + " 4000\r"));
    std::string out;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            out += c.take();
            return out.size() >= strlen(kPrompt) &&
                   out.compare(out.size() - strlen(kPrompt), std::string::npos, kPrompt) == 0;
        },
        milliseconds(30000)))
        << out.size() << " bytes\n"
        << host_->proc().output();
    EXPECT_EQ(dump_lines(out), 4096u);
    EXPECT_EQ(host_->proc().output().find("dropped"), std::string::npos) << host_->proc().output();
}

// A command whose connection is gone stops, so the loop serves others again
// at once instead of after the whole display.
TEST_F(ShellSocket, CommandOfAGoneConnectionStops)
{
    ShellClient other(socket_path());
    ASSERT_TRUE(other.wait_for(kPrompt));
    other.take();
    {
        ShellClient gone(socket_path());
        ASSERT_TRUE(gone.wait_for(kPrompt));
        // 32 MiB in bytes, two million lines, then the unreadable end.
        ASSERT_TRUE(gone.send_text("dmb " + host_->big_address() + " ffffffff\r"));
        ASSERT_TRUE(gone.wait_for(host_->big_address()));
        gone.close_now();
    }
    ASSERT_TRUE(other.send_text("help dm\r"));
    EXPECT_TRUE(
        other.wait_for("No syntax description\n" + std::string(kPrompt), milliseconds(3000)))
        << host_->proc().output();
}

TEST_F(ShellSocket, ConnectionsAreBounded)
{
    std::vector<std::unique_ptr<ShellClient>> clients;
    for (int i = 0; i < 8; i++) {
        clients.emplace_back(new ShellClient(socket_path()));
        ASSERT_TRUE(clients.back()->wait_for(kPrompt)) << i;
    }
    ShellClient extra(socket_path());
    EXPECT_TRUE(extra.wait_closed());
    EXPECT_EQ(extra.take(), "");
    EXPECT_TRUE(host_->proc().wait_for_output("too many connections"));

    // A freed place is served again.
    clients.front()->send_text("exit\r");
    ASSERT_TRUE(clients.front()->wait_closed());
    EXPECT_TRUE(testsupport::wait_until([&] {
        ShellClient again(socket_path());
        return again.wait_for(kPrompt, milliseconds(500));
    }));
}

TEST_F(ShellSocket, HostileBytesDoNotStopTheServer)
{
    ShellClient c(socket_path());
    ASSERT_TRUE(c.wait_for(kPrompt));
    std::string junk;
    for (int i = 0; i < 4096; i++)
        junk += static_cast<char>((i * 131 + 7) & 0xff);
    junk += std::string(3000, 'A') + "\r" + "\033[" + std::string(50, '9') + "\033O\033[3~\r";
    junk += std::string(40, '\t');
    // Control-D is in the junk and may end this shell; that is fine.
    c.send_text(junk);
    c.wait_for("\a");

    ShellClient d(socket_path());
    ASSERT_TRUE(d.wait_for(kPrompt));
    d.send_text("help help\r");
    EXPECT_TRUE(d.wait_for("help <command name>\n"));
    EXPECT_TRUE(host_->proc().running());
}

// The local terminal's modes, read through the master side of the pty.
bool terminal_is_raw(int master)
{
    struct termios t;
    if (tcgetattr(master, &t) != 0) return false;
    return !(t.c_lflag & (ECHO | ICANON));
}

bool terminal_is_cooked(int master)
{
    struct termios t;
    if (tcgetattr(master, &t) != 0) return false;
    return (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
}

TEST_F(ShellSocket, AttachToolRawModeAndRestoreOnEveryExit)
{
    struct Case {
        const char *what;
        int signal; // 0: leave with "exit"
        int status;
    } cases[] = {
        {"exit", 0, 0},
        {"SIGTERM", SIGTERM, 128 + SIGTERM},
        {"SIGINT", SIGINT, 128 + SIGINT},
        {"SIGHUP", SIGHUP, 128 + SIGHUP},
        {"SIGQUIT", SIGQUIT, 128 + SIGQUIT},
    };
    for (const Case &c : cases) {
        PtyProcess tool({testsupport::bin("vorn-shell"), "kescfg"},
                        {{"VORN_RUN_DIR", dir_.path()}});
        ASSERT_TRUE(tool.wait_for_output(kPrompt)) << c.what << ": " << tool.output();
        EXPECT_TRUE(terminal_is_raw(tool.master_fd())) << c.what;
        tool.send("help dmh\r");
        ASSERT_TRUE(tool.wait_for_output("No syntax description")) << c.what;
        // Output line ends still start a new line on the terminal.
        EXPECT_NE(tool.output().find("Display Memory (16 bit)\r\n"), std::string::npos)
            << tool.output();
        if (c.signal)
            tool.signal(c.signal);
        else
            tool.send("exit\r");
        EXPECT_EQ(tool.wait_exit(), c.status) << c.what << ": " << tool.output();
        EXPECT_TRUE(terminal_is_cooked(tool.master_fd())) << c.what;
    }
}

// The tool ends on its stop signals, terminal restored, also while it waits
// to write output that its standard output (here a FIFO nobody reads)
// does not take.
TEST_F(ShellSocket, AttachToolEndsOnSignalsWhileItsOutputIsBlocked)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir fifo_dir;
        const std::string fifo = fifo_dir.file("out");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" > \"$0\"", fifo};
        for (const std::string &w :
             testsupport::command_line({testsupport::bin("vorn-shell"), "kescfg"}))
            argv.push_back(w);
        PtyProcess tool(argv, {{"VORN_RUN_DIR", dir_.path()}});
        // The prompt arrives through the FIFO; after it, nothing is read.
        std::string got;
        ASSERT_TRUE(testsupport::wait_until([&] {
            char buf[256];
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.find(kPrompt) != std::string::npos;
        })) << got;
        ASSERT_TRUE(testsupport::wait_until([&] { return terminal_is_raw(tool.master_fd()); }));
        tool.send("dm " + host_->big_address() + " 4000\r");
        // The FIFO fills and the tool sleeps: in a write to it, or waiting
        // for it to take more.
        const std::string wchan = "/proc/" + std::to_string(tool.pid()) + "/wchan";
        ASSERT_TRUE(testsupport::wait_until([&] {
            int queued = 0;
            std::string where = testsupport::read_file(wchan);
            return ioctl(reader, FIONREAD, &queued) == 0 && queued >= 49152 &&
                   (where.find("pipe_write") != std::string::npos ||
                    where.find("poll") != std::string::npos);
        })) << testsupport::read_file(wchan);
        tool.signal(sig);
        EXPECT_EQ(tool.wait_exit(), 128 + sig) << tool.output();
        EXPECT_TRUE(terminal_is_cooked(tool.master_fd()));
        close(reader);
    }
}

TEST_F(ShellSocket, AttachToolWhenTheServerGoes)
{
    PtyProcess tool({testsupport::bin("vorn-shell"), "kescfg"}, {{"VORN_RUN_DIR", dir_.path()}});
    ASSERT_TRUE(tool.wait_for_output(kPrompt)) << tool.output();
    host_.reset(); // the server is killed
    EXPECT_EQ(tool.wait_exit(), 0) << tool.output();
    EXPECT_TRUE(terminal_is_cooked(tool.master_fd()));
}

TEST(VornShell, UsageAndMissingSocket)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{}, 2, "usage: vorn-shell NAME"},
        {{"a", "b"}, 2, "usage: vorn-shell NAME"},
        {{"../x"}, 2, "usage: vorn-shell NAME"},
        {{"kescfg"}, 1, "cannot connect to"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {testsupport::bin("vorn-shell")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::RunResult r = testsupport::run(argv, {{"VORN_RUN_DIR", dir.path()}});
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
}

// The start of the first mapping of a file whose path ends in program, read
// from a maps file (for a program, its ELF header); 0 when there is none.
uintptr_t first_mapping_in(const std::string &maps_path, const std::string &program)
{
    std::ifstream maps(maps_path);
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > program.size() &&
            line.compare(line.size() - program.size(), program.size(), program) == 0)
            return static_cast<uintptr_t>(std::stoull(line.substr(0, line.find('-')), nullptr, 16));
    }
    return 0;
}

// Under user-mode emulation (the cross build's tests under qemu-user) a
// process's own maps show its program's addresses, but the maps of another
// process show the emulator's: the program's plus the emulator's guest base.
// That shift is the same for every program the emulator runs on this
// machine, so it is measured on this test program: its own maps against
// those of a forked copy, seen from outside. Natively both agree: 0.
uintptr_t outside_view_shift()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = '\0';
    int hold[2];
    if (pipe(hold) != 0) return 0;
    pid_t copy = fork();
    if (copy == 0) { // waits until the parent has read its maps
        close(hold[1]);
        char c;
        ssize_t r = read(hold[0], &c, 1);
        _exit(r < 0 ? 1 : 0);
    }
    close(hold[0]);
    uintptr_t inside = first_mapping_in("/proc/self/maps", exe);
    uintptr_t outside =
        copy > 0 ? first_mapping_in("/proc/" + std::to_string(copy) + "/maps", exe) : inside;
    close(hold[1]);
    if (copy > 0) waitpid(copy, nullptr, 0);
    return outside - inside;
}

TEST(KescfgShell, ThroughTheRealServer)
{
    std::string kescfg = testsupport::bin("kescfg");
    if (access(kescfg.c_str(), X_OK) != 0) GTEST_SKIP() << "kescfg is not built";
    testsupport::PrivateBus bus;
    TempDir dir;
    std::string url =
        "http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port()) + "/setting/";
    Process server(
        {kescfg},
        {{"VORN_RUN_DIR", dir.path()}, {"VORN_LOG", "stderr"}, {"KESCFG_SETTINGS_URL", url}});
    std::string path = dir.file("kescfg.shell");
    // The socket's file appears when it is bound, a moment before the server
    // listens on it: wait for a connection, not for the file.
    std::unique_ptr<ShellClient> client;
    ASSERT_TRUE(testsupport::wait_until([&] {
        client = std::make_unique<ShellClient>(path);
        return client->connected();
    })) << server.output();
    ShellClient &c = *client;
    ASSERT_TRUE(c.wait_for(kPrompt)) << server.output();
    c.take();
    c.send_text("help\r");
    ASSERT_TRUE(c.wait_for(std::string(kHelpLast) + kPrompt)) << c.take();
    EXPECT_NE(c.take().find(kHelpFirst), std::string::npos);

    uintptr_t start =
        first_mapping_in("/proc/" + std::to_string(server.pid()) + "/maps", "/kescfg");
    ASSERT_NE(start, 0u);
    start -= outside_view_shift();
    char hex[2 * sizeof start + 1];
    snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(start));
    c.send_text("dmb " + std::string(hex) + " 4\r");
    ASSERT_TRUE(c.wait_for("\n" + std::string(kPrompt)));
    EXPECT_NE(strip_blanks(c.take()).find("7f454c46"), std::string::npos);

    c.send_text("he\t");
    ASSERT_TRUE(c.wait_for("help "));
    c.send_text("dm\r");
    ASSERT_TRUE(c.wait_for("No syntax description\n" + std::string(kPrompt)));

    ShellClient second(path);
    EXPECT_TRUE(second.wait_for(kPrompt));

    c.send_text("exit\r");
    EXPECT_TRUE(c.wait_closed());
    second.send_text("\x04");
    EXPECT_TRUE(second.wait_closed());
    EXPECT_TRUE(server.running()) << server.output();
}

} // namespace
