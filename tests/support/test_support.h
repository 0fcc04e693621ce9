// Test support shared by every test program: a private dbus-daemon, child
// processes with captured output, free loopback ports, private folders and
// bounded waits. Nothing here sleeps blindly: every wait has a deadline and
// polls for the event.
#ifndef KES_TEST_SUPPORT_H
#define KES_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport
{

using std::chrono::milliseconds;

// Path of a program built by this tree (all executables land in one folder).
std::string bin(const std::string &name);
// Path below the source tree, e.g. src("devices/bus/private-bus.conf").
std::string src(const std::string &relative);

// A new private folder below $TMPDIR (or /tmp), removed by the destructor.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A private dbus-daemon with the repository's test configuration. The
// constructor starts it and sets CBUS_ADDRESS in this process's environment
// (children started afterwards inherit it); the destructor stops it.
class PrivateBus
{
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    const std::string &address() const { return address_; }
    int pid() const { return pid_; }

  private:
    std::string address_;
    int pid_ = -1;
    int owner_ = -1;
};

// A dbus-daemon with the configuration file config, listening on a socket
// in a private folder: it can be killed and started again at the same
// address. The constructor starts it and sets CBUS_ADDRESS in this
// process's environment; the destructor stops it.
class BusDaemon
{
  public:
    explicit BusDaemon(const std::string &config = src("devices/bus/private-bus.conf"));
    ~BusDaemon();
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;
    const std::string &address() const { return address_; }
    // Starts a new daemon at the same address (after kill).
    void start();
    // SIGKILL, and waits until the daemon has ended.
    void kill();

  private:
    TempDir dir_;
    std::string config_;
    std::string address_;
    int pid_ = -1;
};

// One bus for the whole test program, started on first use and stopped at exit.
const std::string &shared_bus_address();

// What Process and PtyProcess share: a child whose output is read back
// from one descriptor (in the background, by polling on each call), its
// exit status and its signals. Not made by itself.
class ChildProcess
{
  public:
    ~ChildProcess(); // SIGKILL if still running, then reaped
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    int pid() const { return pid_; }
    // Everything the child has written so far.
    std::string output();
    // True once text appears in the output; false at the deadline, or once
    // the output has ended and the child with it without the text.
    bool wait_for_output(const std::string &text, milliseconds deadline = milliseconds(5000));
    // Forgets the output read so far (the next waits look only at new bytes).
    void clear_output();
    // Exit status (0..255), 128+signal for a signal, or -1 at the deadline.
    int wait_exit(milliseconds deadline = milliseconds(5000));
    bool running();
    void signal(int sig);

  protected:
    ChildProcess() = default;
    // The child and the descriptor its output is read from (non-blocking;
    // owned, closed by the destructor).
    void started(int pid, int output_fd);
    int output_fd() const { return out_fd_; }
    void drain();

  private:
    int pid_ = -1;
    int out_fd_ = -1;
    bool output_ended_ = false;
    int status_ = -1;
    bool exited_ = false;
    std::string out_;
};

// A child process with standard output and standard error captured (merged
// into one text) and its standard input a pipe.
class Process : public ChildProcess
{
  public:
    // env entries are added to (or replace) this process's environment.
    Process(const std::vector<std::string> &argv,
            const std::map<std::string, std::string> &env = {});
    ~Process();

    // Writes to the child's standard input (a pipe).
    void write_stdin(const std::string &data);
    void close_stdin();

  private:
    int in_fd_ = -1;
};

// A child process on a real pseudo-terminal (forkpty): what it writes to the
// terminal is read back through the master side.
class PtyProcess : public ChildProcess
{
  public:
    PtyProcess(const std::vector<std::string> &argv,
               const std::map<std::string, std::string> &env = {}, int rows = 24, int cols = 80);

    int master_fd() const { return output_fd(); }
    void send(const std::string &keys);
};

// The command line that starts argv: argv itself, or, when this test runs
// under user-mode emulation without a binfmt_misc entry (KES_EMULATOR set),
// the emulator in front of a program of the test's own architecture.
// Process, PtyProcess and run use it; a test that forks and execs by itself
// calls it too.
std::vector<std::string> command_line(const std::vector<std::string> &argv);

// Runs argv to its end and returns its exit status and merged output.
struct RunResult {
    int status;
    std::string output;
};
RunResult run(const std::vector<std::string> &argv,
              const std::map<std::string, std::string> &env = {},
              milliseconds deadline = milliseconds(10000));

// A TCP port on 127.0.0.1 that was free a moment ago and that no other
// test program using this function is given while this program runs (a
// lock file per port, held until exit). Nothing else stops a program that
// does not ask here from taking it meanwhile.
int free_tcp_port();

// Polls pred every few milliseconds until it is true (returns true) or the
// deadline passes (returns false).
bool wait_until(const std::function<bool()> &pred, milliseconds deadline = milliseconds(5000));

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// The bytes as lower-case hex digits, two a byte.
std::string hex(const std::string &bytes);

// The four bytes of v in this machine's order, as the bus carries an int
// value, in any container of bytes (std::string by default).
template <typename Bytes = std::string> Bytes int_bytes(int32_t v)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&v);
    return Bytes(p, p + sizeof v);
}

// kescfg_cli's line of one item: the quoted name padded to its column, then
// rest (the type and value part).
std::string item_line(const std::string &name, const std::string &rest);

} // namespace testsupport

#endif
