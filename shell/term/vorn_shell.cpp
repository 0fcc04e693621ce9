// vorn-shell: attaches the local terminal to the maintenance shell of a
// program through its socket "<name>.shell" in VORN_RUN_DIR.
//
// The terminal is put in raw mode without echo (the shell echoes), with
// output line-end translation kept so the shell's "\n" starts a new line.
// Bytes are relayed both ways until the shell closes the connection. The
// terminal's modes are put back on every way out: the end of the session,
// the end of standard input, an I/O error, and SIGTERM, SIGINT, SIGHUP or
// SIGQUIT, which are taken through a signalfd and so never interrupt a write
// half way; the signals are waited for together with every descriptor, the
// output side included, so they end the tool also while its output is not
// taken. (In raw mode the terminal's own keys send no signals; these come
// from outside, such as a closed terminal window or a kill.)
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include "kes_fd.h"
#include "kes_io.h"
#include "shell_socket_path.h"
#include "kes_version.h"

namespace
{

const size_t kChunk = 4096;

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
const int kExitSignalBase = 128;
// The shell closed the connection before it sent anything: the server
// refused this user or could not serve another shell.
const int kExitRefused = 3;

const char kUsage[] = "usage: vorn-shell NAME | --help | --version\n"
                      "Attaches this terminal to the maintenance shell of the program NAME\n"
                      "(socket NAME.shell in $VORN_RUN_DIR, default /run/vorn).\n"
                      "Leave the shell with \"exit\" or control-D on an empty line.\n";

// Raw mode for the life of the object; the saved modes come back in the
// destructor and in restore(), whichever comes first.
class RawTerminal
{
  public:
    explicit RawTerminal(int fd) : fd_(fd)
    {
        if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
        struct termios raw = saved_;
        cfmakeraw(&raw);
        raw.c_oflag |= OPOST | ONLCR;
        if (tcsetattr(fd_, TCSANOW, &raw) == 0) active_ = true;
    }
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    void restore()
    {
        if (active_) {
            tcsetattr(fd_, TCSANOW, &saved_);
            active_ = false;
        }
    }

  private:
    int fd_;
    struct termios saved_ {
    };
    bool active_ = false;
};

using kes::Fd;

bool valid_name(const char *name)
{
    // A leading '-' is an option, never a program's name.
    if (!name[0] || name[0] == '.' || name[0] == '-' || strlen(name) > 31) return false;
    for (const char *p = name; *p; p++) {
        char ch = *p;
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
        if (!ok) return false;
    }
    return true;
}

int connect_shell(const std::string &path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A stop signal taken from the signalfd: its exit status, or 0 for none.
int stop_signal(int sigfd)
{
    struct signalfd_siginfo si;
    if (read(sigfd, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si)))
        return kExitSignalBase + static_cast<int>(si.ssi_signo);
    return 0;
}

// Writes output to standard output without ever blocking in the write, so
// that a stop signal ends the tool also while standard output (a pipe nobody
// reads, a stopped terminal) takes nothing: the descriptor is waited for
// together with the signals, and each write is at most PIPE_BUF bytes, which
// a writable pipe takes whole. Returns 0 when all is written, else the exit
// status.
int write_output(const char *data, size_t len, int sigfd)
{
    while (len > 0) {
        struct pollfd fds[2] = {{sigfd, POLLIN, 0}, {1, POLLOUT, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return kExitFailure;
        }
        if (fds[0].revents & POLLIN) {
            int status = stop_signal(sigfd);
            if (status) return status;
        }
        if (!(fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        ssize_t n = write(1, data, len < PIPE_BUF ? len : PIPE_BUF);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return kExitFailure;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Relays until the session ends; returns the exit status.
int relay(int sock, int sigfd)
{
    bool stdin_open = true;
    bool answered = false;
    char buf[kChunk];
    for (;;) {
        struct pollfd fds[3] = {
            {sigfd, POLLIN, 0}, {sock, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return kExitFailure;
        }
        if (fds[0].revents & POLLIN) {
            int status = stop_signal(sigfd);
            if (status) return status;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(sock, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return kExitFailure;
            if (n == 0) return answered ? kExitOk : kExitRefused;
            answered = true;
            int status = write_output(buf, static_cast<size_t>(n), sigfd);
            if (status) return status;
        }
        if (stdin_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(0, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // No more input: let the shell finish what it has and close.
                stdin_open = false;
                shutdown(sock, SHUT_WR);
                continue;
            }
            if (!kes::send_all(sock, buf, static_cast<size_t>(n), MSG_NOSIGNAL))
                return kExitFailure;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    int option_status = kes_standard_option(argc, argv, "vorn-shell", kUsage);
    if (option_status >= 0) return option_status;
    if (argc != 2 || !valid_name(argv[1])) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string path = shell_socket_path(shell_run_dir(), argv[1]);

    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGQUIT);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        perror("vorn-shell: sigprocmask");
        return kExitFailure;
    }
    Fd sigfd(signalfd(-1, &stop, SFD_CLOEXEC));
    if (sigfd.get() < 0) {
        perror("vorn-shell: signalfd");
        return kExitFailure;
    }
    Fd sock(connect_shell(path));
    if (sock.get() < 0) {
        fprintf(stderr, "vorn-shell: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
        return kExitFailure;
    }
    int status;
    {
        RawTerminal term(0);
        status = relay(sock.get(), sigfd.get());
        term.restore();
    }
    if (status == kExitRefused)
        fprintf(stderr, "vorn-shell: %s closed the connection without answering\n", path.c_str());
    return status;
}
