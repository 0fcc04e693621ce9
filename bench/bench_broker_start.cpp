// Runs dbus-broker on a socket of our own, for the benchmarks:
//   bench_broker_start SOCKET CONFIG
// dbus-broker-launch expects what a systemd socket unit gives it: the
// listening socket as descriptor 3 (LISTEN_FDS), the bus it serves as its
// own "user bus" (it connects to itself there) and a journal socket for its
// log. Where no journal listens (no systemd on this machine), a private
// mount namespace gets an empty /run/systemd with a journal socket whose
// datagrams a small child process reads and drops; nothing outside the
// namespace changes. Needs root for that. The process becomes the launcher
// (same process id): SIGTERM to it stops the bus.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

const char kJournalDir[] = "/run/systemd/journal";
const char kJournal[] = "/run/systemd/journal/socket";

bool set_path(sockaddr_un *addr, const char *path)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr->sun_path) return false;
    std::strcpy(addr->sun_path, path);
    return true;
}

bool journal_listens()
{
    sockaddr_un addr;
    set_path(&addr, kJournal);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench_broker_start: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// A private /run/systemd with a journal socket that swallows the log.
int private_journal()
{
    if (unshare(CLONE_NEWNS) < 0) return fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return fail("private mounts");
    struct stat st;
    const char *top = stat("/run/systemd", &st) == 0 ? "/run/systemd" : "/run";
    if (mount("tmpfs", top, "tmpfs", 0, "mode=0755") < 0) return fail("tmpfs");
    mkdir("/run/systemd", 0755);
    if (mkdir(kJournalDir, 0755) < 0 && errno != EEXIST) return fail(kJournalDir);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    set_path(&addr, kJournal);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        return fail(kJournal);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        char buf[65536];
        for (;;)
            if (recv(fd, buf, sizeof buf, 0) < 0 && errno != EINTR) _exit(0);
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_broker_start SOCKET CONFIG\n");
        return 2;
    }
    const char *path = argv[1];
    if (!journal_listens() && private_journal() != 0) return 1;

    sockaddr_un addr;
    if (!set_path(&addr, path)) {
        std::fprintf(stderr, "bench_broker_start: socket path too long\n");
        return 2;
    }
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(fd, 128) < 0)
        return fail(path);
    if (fd != 3) {
        if (dup2(fd, 3) < 0) return fail("dup2");
        close(fd);
    }
    std::string address = std::string("unix:path=") + path;
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    unsetenv("LISTEN_FDNAMES");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    execlp("dbus-broker-launch", "dbus-broker-launch", "--scope", "user", "--config-file", argv[2],
           static_cast<char *>(nullptr));
    return fail("exec dbus-broker-launch");
}
