#include "test_support.h"

#include "kes_io.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport
{

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr milliseconds kPollStep(5);
// A child's output pipe: 1 MiB, the most an unprivileged process may ask for
// by default.
constexpr int kOutputPipeBytes = 1 << 20;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Environment for a child: this process's, with env's entries added or replaced
// (and KESCFG_CLI_HISTORY empty unless env names it).
std::vector<std::string> child_environment(const std::map<std::string, std::string> &env)
{
    std::map<std::string, std::string> merged;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    // The operator tool keeps no history in the home folder: a test that
    // wants one names its file.
    merged["KESCFG_CLI_HISTORY"] = "";
    for (const auto &kv : env)
        merged[kv.first] = kv.second;
    std::vector<std::string> out;
    for (const auto &kv : merged)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

std::vector<char *> c_array(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// Runs in the child after fork: exec argv with env, or exit 127.
[[noreturn]] void exec_child(std::vector<std::string> argv, std::vector<std::string> env)
{
    auto av = c_array(argv);
    auto ev = c_array(env);
    execvpe(av[0], av.data(), ev.data());
    dprintf(2, "exec %s: %s\n", av[0], std::strerror(errno));
    _exit(127);
}

// Reads everything available from fd without blocking into out; false at end.
bool drain_fd(int fd, std::string &out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

int decode_status(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reaps pid if it has ended; true when it has (status stored).
bool try_reap(int pid, bool &exited, int &status)
{
    if (exited) return true;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        exited = true;
        status = decode_status(st);
    }
    return exited;
}

void kill_and_reap(int pid, bool &exited)
{
    if (pid <= 0 || exited) return;
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    exited = true;
}

void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool wait_readable(int fd, milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Every program a test starts reads only what the test names, never the
// configuration of the machine the tests run on (an installed kescfg-device
// package puts access rules in /etc/kescfg and a running kescfg's shell
// socket in /run/vorn). At the start of each test program its environment,
// which every child inherits, names private places for the settings whose
// defaults are machine paths: kescfg's rules file (a name in a private
// folder that is never made: no rules, as a test that names none expects;
// an empty file would be rules that allow nothing), the shell sockets'
// folder, bootbank's devices, and, when no bus is named yet, a bus address
// where nothing listens instead of the system bus. A test that wants
// another value names it (Process env, setenv) as before. The folder is
// removed when the test program ends.
class MachineApart
{
  public:
    MachineApart() : owner_(getpid())
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kes-apart-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            std::perror("test support: mkdtemp for the private settings");
            std::abort();
        }
        dir_ = buf.data();
        setenv("KESCFG_ACCESS_FILE", (dir_ + "/no-access-rules.conf").c_str(), 1);
        setenv("VORN_RUN_DIR", (dir_ + "/run").c_str(), 1);
        setenv("BOOTBANK_META_DEVICE", (dir_ + "/no-meta-device").c_str(), 1);
        setenv("BOOTBANK_BOOT_DEVICE", (dir_ + "/no-boot-device").c_str(), 1);
        setenv("CBUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 0);
    }
    ~MachineApart()
    {
        // A forked child that ends through exit() leaves the folder to its
        // parent.
        if (getpid() != owner_) return;
        nftw(
            dir_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    MachineApart(const MachineApart &) = delete;
    MachineApart &operator=(const MachineApart &) = delete;

  private:
    pid_t owner_;
    std::string dir_;
};

const MachineApart machine_apart;

} // namespace

// KES_EMULATOR (the emulator's command line, words split at blanks, e.g.
// "qemu-arm -L /") is set when this test itself runs under user-mode
// emulation on a kernel without a binfmt_misc entry for its architecture:
// then the programs of the test's own architecture that it starts (the
// build's programs and stand-ins) cannot be executed directly and go through
// the emulator too. Programs of another architecture (the host's dbus-daemon,
// a shell) start as they are.
std::vector<std::string> command_line(const std::vector<std::string> &argv)
{
    const char *emu = std::getenv("KES_EMULATOR");
    if (!emu || !*emu || argv.empty() || argv[0].find('/') == std::string::npos) return argv;
    // e_machine of an ELF file: 2 bytes at offset 18, in the file's byte order
    // (little-endian on every machine this tree builds for).
    auto machine = [](const std::string &path) -> int {
        unsigned char h[20] = {};
        std::ifstream f(path, std::ios::binary);
        if (!f.read(reinterpret_cast<char *>(h), sizeof h)) return -1;
        if (std::memcmp(h, "\177ELF", 4) != 0) return -1;
        return h[18] | (h[19] << 8);
    };
    static const int own = machine("/proc/self/exe");
    if (own < 0 || machine(argv[0]) != own) return argv;
    std::vector<std::string> out;
    std::istringstream words(emu);
    for (std::string w; words >> w;)
        out.push_back(w);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string bin(const std::string &name)
{
    return std::string(KES_BIN_DIR) + "/" + name;
}

std::string src(const std::string &relative)
{
    return std::string(KES_SOURCE_DIR) + "/" + relative;
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kes-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) fail("mkdtemp");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    nftw(
        path_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

PrivateBus::PrivateBus()
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) fail("pipe");
    std::string conf = src("devices/bus/private-bus.conf");
    owner_ = getpid();
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2); // the daemon's fd-limit warning is noise
        exec_child({"dbus-daemon", "--config-file=" + conf, "--print-address", "--nofork"},
                   child_environment({}));
    }
    close(out[1]);
    std::string text;
    auto deadline = clock_type::now() + milliseconds(10000);
    while (text.find('\n') == std::string::npos && clock_type::now() < deadline) {
        if (!wait_readable(out[0], milliseconds(100))) continue;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto nl = text.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("dbus-daemon gave no address");
    address_ = text.substr(0, nl);
    setenv("CBUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    if (pid_ > 0 && getpid() == owner_) {
        kill(pid_, SIGTERM);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

BusDaemon::BusDaemon(const std::string &config)
    : config_(config), address_("unix:path=" + dir_.file("bus"))
{
    start();
}

BusDaemon::~BusDaemon()
{
    kill();
}

void BusDaemon::start()
{
    kill();
    // The daemon removes a socket file a killed one left at the path.
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        exec_child({"dbus-daemon", "--config-file=" + config_, "--address=" + address_, "--nofork"},
                   child_environment({}));
    }
    setenv("CBUS_ADDRESS", address_.c_str(), 1);
    // Up once a client gets through to it.
    std::string path = dir_.file("bus");
    bool up = wait_until(
        [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            bool ok =
                fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
            if (fd >= 0) close(fd);
            return ok;
        },
        milliseconds(10000));
    if (!up) throw std::runtime_error("dbus-daemon did not start at " + address_);
}

void BusDaemon::kill()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

const std::string &shared_bus_address()
{
    // Destroyed at exit; the destructor stops the daemon only in the process
    // that started it, so a death-test child that exits leaves it running.
    static PrivateBus bus;
    return bus.address();
}

ChildProcess::~ChildProcess()
{
    kill_and_reap(pid_, exited_);
    if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::started(int pid, int output_fd)
{
    pid_ = pid;
    out_fd_ = output_fd;
    set_nonblocking(out_fd_);
}

void ChildProcess::drain()
{
    // The end of a pipe, or EIO from a pty master once the child side is
    // closed: the output has ended (a pty master stays open for input).
    if (out_fd_ >= 0 && !output_ended_ && !drain_fd(out_fd_, out_)) output_ended_ = true;
}

std::string ChildProcess::output()
{
    drain();
    return out_;
}

void ChildProcess::clear_output()
{
    drain();
    out_.clear();
}

bool ChildProcess::wait_for_output(const std::string &text, milliseconds deadline)
{
    auto end = clock_type::now() + deadline;
    for (;;) {
        drain();
        if (out_.find(text) != std::string::npos) return true;
        auto now = clock_type::now();
        if (now >= end) return false;
        if (!output_ended_)
            wait_readable(out_fd_, std::min(kPollStep * 20,
                                            std::chrono::duration_cast<milliseconds>(end - now)));
        else if (!running())
            return false;
        else
            std::this_thread::sleep_for(kPollStep);
    }
}

int ChildProcess::wait_exit(milliseconds deadline)
{
    bool ok = wait_until(
        [&] {
            drain();
            return try_reap(pid_, exited_, status_);
        },
        deadline);
    drain();
    return ok ? status_ : -1;
}

bool ChildProcess::running()
{
    return !try_reap(pid_, exited_, status_);
}

void ChildProcess::signal(int sig)
{
    if (!exited_) kill(pid_, sig);
}

Process::Process(const std::vector<std::string> &argv,
                 const std::map<std::string, std::string> &env)
{
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(in, O_CLOEXEC) < 0) fail("pipe");
    // Room for a long run of output between two reads of it (a service's
    // line per request over thousands of requests): a child never stops
    // on a full pipe while the test waits for something else. Best effort.
    (void)fcntl(out[0], F_SETPIPE_SZ, kOutputPipeBytes);
    auto envv = child_environment(env);
    auto av = command_line(argv);
    int pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        setpgid(0, 0);
        exec_child(av, envv);
    }
    close(out[1]);
    close(in[0]);
    in_fd_ = in[1];
    started(pid, out[0]);
}

Process::~Process()
{
    if (in_fd_ >= 0) close(in_fd_);
}

void Process::write_stdin(const std::string &data)
{
    if (in_fd_ >= 0) kes::write_all(in_fd_, data);
}

void Process::close_stdin()
{
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

PtyProcess::PtyProcess(const std::vector<std::string> &argv,
                       const std::map<std::string, std::string> &env, int rows, int cols)
{
    auto envv = child_environment(env);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    auto av = command_line(argv);
    int master = -1;
    int pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) fail("forkpty");
    if (pid == 0) exec_child(av, envv);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    started(pid, master);
}

void PtyProcess::send(const std::string &keys)
{
    size_t off = 0;
    auto end = clock_type::now() + milliseconds(5000);
    while (off < keys.size() && clock_type::now() < end) {
        ssize_t n = write(master_fd(), keys.data() + off, keys.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            drain(); // the child may be blocked writing to us
            std::this_thread::sleep_for(kPollStep);
            continue;
        }
        break;
    }
}

RunResult run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
              milliseconds deadline)
{
    Process p(argv, env);
    p.close_stdin();
    int status = p.wait_exit(deadline);
    return RunResult{status, p.output()};
}

int free_tcp_port()
{
    // Test programs run in parallel, and a port the kernel hands out for
    // port 0 is free again once the probe is closed: two programs could
    // both be given it before either server binds it. Each port handed out
    // is therefore also reserved with a lock file that this program holds
    // until it ends; a port another running test program holds is skipped.
    static std::vector<int> reservations;
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                      "/kes-test-ports-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) fail("mkdir " + dir);
    for (int attempt = 0; attempt < 1000; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) fail("bind");
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        int port = ntohs(a.sin_port);
        std::string lock = dir + "/" + std::to_string(port);
        int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lfd < 0) fail("open " + lock);
        bool mine = flock(lfd, LOCK_EX | LOCK_NB) == 0;
        // The probe stays bound until the lock is decided, so the kernel
        // hands the next attempt another port.
        close(fd);
        if (mine) {
            reservations.push_back(lfd);
            return port;
        }
        close(lfd);
    }
    fail("no free TCP port that no other test program holds");
}

bool wait_until(const std::function<bool()> &pred, milliseconds deadline)
{
    auto end = clock_type::now() + deadline;
    for (;;) {
        if (pred()) return true;
        if (clock_type::now() >= end) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string item_line(const std::string &name, const std::string &rest)
{
    return "Item \"" + name + "\"" + std::string(name.size() < 32 ? 32 - name.size() : 0, ' ') +
           " " + rest;
}

} // namespace testsupport
