// The platform's shell transport behind fdloop_shell_init(): one
// maintenance shell per connection on the Unix stream socket
// "<name>.shell" in VORN_RUN_DIR.
//
// The memory commands of the shell read and write the server's memory, so
// the shell is reachable only from this machine and only for the server's
// own user and root: the socket is mode 0600 in a directory that belongs to
// the server's user and is writable by no one else, and every connection's
// peer credentials are checked. There is no network listener.
//
// Everything runs on the event-loop thread. Sockets are non-blocking; the
// output of a shell is written at once where the peer takes it and queued up
// to kOutputLimit bytes otherwise, and the queue is flushed from a timer. A
// command that prints more than the queue holds runs on the loop, which then
// cannot flush: its output waits there for the peer to take some, so a
// client that reads gets all of it, and a client that takes nothing for
// kStallLimitMs is dropped (also when its queue waits between commands). A
// dropped or vanished connection marks the console gone
// (vell_console_mark_gone), so a long display stops. The end of a client's
// input ends its shell after the commands it sent; their queued output is
// delivered before the connection closes. At most kMaxConnections shells are
// served at once; further connections are refused and logged.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <list>
#include <new>
#include <string>

#include "fdloop.h"
#include "kes_assert.h"
#include "kes_fd.h"
#include "kes_io.h"
#include "shell_socket_path.h"
#include "vell.h"
#include "vell_cshell.h"

namespace
{

const mode_t kRunDirMode = 0700;
const mode_t kRunDirOthersBits = 0077;
const mode_t kRunDirOwnerBits = 07700;
const mode_t kSocketMode = 0600;
const mode_t kSocketUmask = 0177;
const size_t kMaxNameLen = 31;

const int kListenBacklog = 8;
const int kAcceptBurst = 16;
const size_t kMaxConnections = 8;
const size_t kReadChunk = 512;
const size_t kOutputLimit = 64 * 1024;
const int kFlushPeriodMs = 20;
const int kStallLimitMs = 10000;
const int kTimerAgain = 1;
const int kTimerDone = 0;

using kes::Fd;

struct Server;

struct Connection {
    Server *server = nullptr;
    int fd = -1;
    pid_t peer_pid = 0;
    uid_t peer_uid = 0;
    vell_cshell_t *shell = nullptr;
    std::string pending;  // output the peer has not taken yet, <= kOutputLimit
    int flush_timer = 0;  // non-zero while pending output waits
    int stalled_ms = 0;   // time since the peer last took output
    bool failed = false;  // peer gone or output backed up: drop soon
    bool closing = false; // the shell ended; drop once pending is out
};

struct Server {
    _fdloop_t *loop = nullptr;
    std::string name;
    std::string path;
    int listen_fd = -1;
    std::list<Connection *> connections;
};

// Servers live as long as the process (there is no orderly shutdown).
std::list<Server *> &servers()
{
    static std::list<Server *> all;
    return all;
}

bool would_block(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

void close_connection(Connection *c)
{
    Server *s = c->server;
    if (c->flush_timer) fdloop_timer_del(s->loop, c->flush_timer);
    if (!c->closing) fdloop_fd_unregister(s->loop, c->fd);
    close(c->fd);
    vell_cshell_free(c->shell);
    s->connections.remove(c);
    delete c;
}

// Sends as much of data as the peer takes now; the number of bytes sent, or
// -1 when the peer is gone.
ssize_t send_some(int fd, const char *data, size_t len)
{
    size_t sent = 0;
    if (kes::send_all(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT, &sent) || would_block(errno))
        return static_cast<ssize_t>(sent);
    return -1;
}

int flush_tick(void *user);

void ensure_flush_timer(Connection *c)
{
    if (c->flush_timer) return;
    c->flush_timer = fdloop_timer_add(c->server->loop, kFlushPeriodMs, flush_tick, c);
    // Without a timer the output could wait forever: drop the connection.
    if (!c->flush_timer) c->failed = true;
}

// Marks a connection failed from inside its console sink; the caller drops
// it afterwards. The running command learns it through the console.
void fail_connection(Connection *c)
{
    c->failed = true;
    c->pending.clear();
    vell_console_mark_gone();
}

// Waits until the peer can take output, at most kStallLimitMs; false when it
// took nothing for that long.
bool wait_writable(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    for (;;) {
        int r = poll(&p, 1, kStallLimitMs);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true; // the send reports what is wrong
    }
}

// Console sink of a connection. Called from inside shell commands, so it
// only marks a failed connection; the caller drops it afterwards.
void connection_write(void *ctx, const char *data, size_t len)
{
    Connection *c = static_cast<Connection *>(ctx);
    if (c->failed || len == 0) return;
    // Sends what the peer takes of data now, past the queue (which is
    // empty); false once the connection has failed.
    auto send_direct = [&] {
        ssize_t n = send_some(c->fd, data, len);
        if (n < 0) {
            fail_connection(c);
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
        return true;
    };
    // Beyond the queue: the loop cannot flush while the command runs, so
    // the queue is emptied here as fast as the peer takes it.
    while (c->pending.size() + len > kOutputLimit) {
        if (!wait_writable(c->fd)) {
            vell_slog(LOG_WARNING, "%s shell: pid %d takes no output, connection dropped\n",
                      c->server->name.c_str(), static_cast<int>(c->peer_pid));
            fail_connection(c);
            return;
        }
        ssize_t n = send_some(c->fd, c->pending.data(), c->pending.size());
        if (n < 0) {
            fail_connection(c);
            return;
        }
        c->pending.erase(0, static_cast<size_t>(n));
        c->stalled_ms = 0;
        if (!c->pending.empty()) continue;
        if (!send_direct() || len == 0) return;
    }
    if (c->pending.empty() && (!send_direct() || len == 0)) return;
    try {
        c->pending.append(data, len);
    } catch (const std::bad_alloc &) {
        kes::assert_fail(KES_ASSERT_SOURCE_SHELL, KES_ASSERT_SHELL_OUTPUT_GROW);
    }
    ensure_flush_timer(c);
}

int flush_tick(void *user)
{
    Connection *c = static_cast<Connection *>(user);
    ssize_t n = send_some(c->fd, c->pending.data(), c->pending.size());
    if (n < 0) {
        c->flush_timer = 0;
        close_connection(c);
        return kTimerDone;
    }
    if (n > 0) {
        c->pending.erase(0, static_cast<size_t>(n));
        c->stalled_ms = 0;
    } else {
        c->stalled_ms += kFlushPeriodMs;
    }
    if (c->pending.empty()) {
        c->flush_timer = 0;
        if (c->closing) close_connection(c);
        return kTimerDone;
    }
    if (c->stalled_ms >= kStallLimitMs) {
        vell_slog(LOG_WARNING, "%s shell: pid %d takes no output, connection dropped\n",
                  c->server->name.c_str(), static_cast<int>(c->peer_pid));
        c->flush_timer = 0;
        close_connection(c);
        return kTimerDone;
    }
    return kTimerAgain;
}

// The shell has ended: no more input; the connection goes once its pending
// output is out (or the flush gives up on the peer).
void finish_connection(Connection *c)
{
    if (c->failed || c->pending.empty() || !c->flush_timer) {
        close_connection(c);
        return;
    }
    fdloop_fd_unregister(c->server->loop, c->fd);
    shutdown(c->fd, SHUT_RD);
    c->closing = true;
}

int on_connection_readable(int fd, void *user)
{
    Connection *c = static_cast<Connection *>(user);
    char buf[kReadChunk];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && would_block(errno)) return 0;
    if (n < 0) {
        close_connection(c);
        return 0;
    }
    if (n == 0) {
        // The client sends nothing more (it may still read): the shell ends
        // after what it sent, and its output is delivered first.
        finish_connection(c);
        return 0;
    }
    int rc;
    {
        // The connection is the console sink while its shell runs, so that
        // the shell's output reaches that connection and nowhere else.
        VellConsoleScope sink(connection_write, c);
        rc = vell_cshell_process_buf(c->shell, buf, static_cast<unsigned>(n));
    }
    if (rc == CSHELL_RC_EXIT)
        finish_connection(c);
    else if (c->failed)
        close_connection(c);
    return 0;
}

bool peer_allowed(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

void accept_one(Server *s, int raw_fd)
{
    Fd fd(raw_fd);
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        vell_slog(LOG_WARNING, "%s shell: connection without peer credentials refused\n",
                  s->name.c_str());
        return;
    }
    if (!peer_allowed(cred.uid)) {
        vell_slog(LOG_WARNING, "%s shell: connection from uid %u (pid %d) refused\n",
                  s->name.c_str(), static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
        return;
    }
    if (s->connections.size() >= kMaxConnections) {
        vell_slog(LOG_WARNING, "%s shell: too many connections, pid %d refused\n", s->name.c_str(),
                  static_cast<int>(cred.pid));
        return;
    }
    Connection *c = new (std::nothrow) Connection;
    kes::assert_that(c != nullptr, KES_ASSERT_SOURCE_SHELL, KES_ASSERT_SHELL_CONNECTION);
    c->server = s;
    c->fd = fd.get();
    c->peer_pid = cred.pid;
    c->peer_uid = cred.uid;
    c->shell = vell_cshell_alloc(s->name.c_str());
    try {
        s->connections.push_back(c);
    } catch (const std::bad_alloc &) {
        kes::assert_fail(KES_ASSERT_SOURCE_SHELL, KES_ASSERT_SHELL_CONNECTION);
    }
    if (!c->shell || fdloop_fd_register(s->loop, c->fd, on_connection_readable, c) != 0) {
        vell_slog(LOG_ERR, "%s shell: cannot serve pid %d\n", s->name.c_str(),
                  static_cast<int>(cred.pid));
        s->connections.remove(c);
        vell_cshell_free(c->shell);
        delete c;
        return;
    }
    fd.release();
    vell_slog(LOG_INFO, "%s shell: pid %d (uid %u) connected\n", s->name.c_str(),
              static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
    {
        VellConsoleScope sink(connection_write, c);
        vell_cshell_prompt(c->shell);
    }
    if (c->failed) close_connection(c);
}

int on_listener_readable(int fd, void *user)
{
    Server *s = static_cast<Server *>(user);
    for (int i = 0; i < kAcceptBurst; i++) {
        int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) break;
        accept_one(s, cfd);
    }
    return 0;
}

// Loop callbacks are called from C: no exception may leave them.
int listener_cb(int fd, void *user)
{
    try {
        return on_listener_readable(fd, user);
    } catch (...) {
        return 0;
    }
}

bool valid_name(const char *name)
{
    size_t n = strnlen(name, kMaxNameLen + 1);
    if (n == 0 || n > kMaxNameLen || name[0] == '.') return false;
    for (size_t i = 0; i < n; i++) {
        char ch = name[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
        if (!ok) return false;
    }
    return true;
}

// The run directory must be a real directory of the server's own user that
// no one else can write to; a missing one is made 0700. One of ours that
// others may enter or list is closed to them (its group and other bits are
// cleared), so that only the server's user reaches the socket inside.
int check_run_dir(const std::string &dir)
{
    if (mkdir(dir.c_str(), kRunDirMode) != 0 && errno != EEXIST) {
        vell_slog(LOG_ERR, "shell: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    // Checked and changed through one descriptor, so that what was checked
    // is what gets changed; a symbolic link is not followed.
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        vell_slog(LOG_ERR, "shell: %s is not a directory\n", dir.c_str());
        return -1;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        vell_slog(LOG_ERR, "shell: %s is not private to uid %u, shell not served\n", dir.c_str(),
                  static_cast<unsigned>(geteuid()));
        return -1;
    }
    if (st.st_mode & kRunDirOthersBits) {
        if (fchmod(fd.get(), st.st_mode & kRunDirOwnerBits) != 0) {
            vell_slog(LOG_ERR, "shell: cannot close %s to other users: %s\n", dir.c_str(),
                      strerror(errno));
            return -1;
        }
        vell_slog(LOG_INFO, "shell: %s closed to other users\n", dir.c_str());
    }
    return 0;
}

// A socket left behind by an earlier run is removed; a live one (another
// server answers on it) or any other kind of file is left alone.
int clear_stale_socket(const std::string &path, const struct sockaddr_un &addr)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISSOCK(st.st_mode)) {
        vell_slog(LOG_ERR, "shell: %s exists and is not a socket\n", path.c_str());
        return -1;
    }
    Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.get() >= 0 &&
        connect(probe.get(), reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0) {
        vell_slog(LOG_ERR, "shell: %s is served by another process\n", path.c_str());
        return -1;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return 0;
}

int shell_init(_fdloop_t *loop, const char *name)
{
    if (!loop || !name || !valid_name(name)) return -1;
    std::string dir = shell_run_dir();
    if (check_run_dir(dir) != 0) return -1;

    Server *s = new (std::nothrow) Server;
    kes::assert_that(s != nullptr, KES_ASSERT_SOURCE_SHELL, KES_ASSERT_SHELL_SERVER);
    s->loop = loop;
    s->name = name;
    s->path = shell_socket_path(dir, name);

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (s->path.size() >= sizeof(addr.sun_path)) {
        vell_slog(LOG_ERR, "shell: socket path %s is too long\n", s->path.c_str());
        delete s;
        return -1;
    }
    memcpy(addr.sun_path, s->path.c_str(), s->path.size() + 1);

    if (clear_stale_socket(s->path, addr) != 0) {
        delete s;
        return -1;
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        delete s;
        return -1;
    }
    // The socket is created private; the directory check above keeps anyone
    // else from replacing it.
    mode_t old_mask = umask(kSocketUmask);
    int bound = bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    umask(old_mask);
    if (bound != 0 || chmod(s->path.c_str(), kSocketMode) != 0 ||
        listen(fd.get(), kListenBacklog) != 0 ||
        fdloop_fd_register(loop, fd.get(), listener_cb, s) != 0) {
        vell_slog(LOG_ERR, "shell: cannot serve %s: %s\n", s->path.c_str(), strerror(errno));
        if (bound == 0) unlink(s->path.c_str());
        delete s;
        return -1;
    }
    s->listen_fd = fd.release();
    servers().push_back(s);
    return 0;
}

} // namespace

extern "C" {

int fdloop_shell_init(_fdloop_t *loop, const char *name)
{
    try {
        return shell_init(loop, name);
    } catch (...) {
        return -1;
    }
}

} // extern "C"
