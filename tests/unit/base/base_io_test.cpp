// The write-all and read-full loops against real pipes: a non-blocking pipe
// shows the short count, a signal storm the EINTR and partial returns.
#include "kes_fd.h"
#include "kes_io.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct Pipe {
    kes::Fd r, w;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r.reset(fds[0]);
            w.reset(fds[1]);
        }
    }
};

std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return v;
}

// Reads everything until the end of the pipe.
std::vector<unsigned char> drain(int fd)
{
    std::vector<unsigned char> out;
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.insert(out.end(), buf, buf + n);
    }
}

void on_alarm(int) {}

// Interrupts the calling thread's blocking calls every 100 microseconds for
// the object's life: a handler without SA_RESTART, so reads and writes come
// back early with EINTR or a short count.
class SignalStorm
{
  public:
    SignalStorm()
    {
        struct sigaction sa {
        };
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old_);
        itimerval t{{0, 100}, {0, 100}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~SignalStorm()
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

  private:
    struct sigaction old_ {
    };
};

// Runs fn on a thread that never takes SIGALRM, so the storm hits only the
// thread under test.
std::thread quiet_thread(std::function<void()> fn)
{
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread t(std::move(fn));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

TEST(WriteAll, AllBytesInOrderThroughSignalsAndPartialWrites)
{
    Pipe p;
    ASSERT_TRUE(p.r.valid());
    const auto data = pattern(8u << 20); // many times the pipe's capacity
    std::vector<unsigned char> got;
    std::thread reader = quiet_thread([&] { got = drain(p.r.get()); });
    bool ok;
    size_t written = 0;
    {
        SignalStorm storm;
        ok = kes::write_all(p.w.get(), data.data(), data.size(), &written);
    }
    p.w.reset();
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data);
}

TEST(WriteAll, FullNonBlockingPipeReportsWhatWentOut)
{
    Pipe p;
    ASSERT_EQ(fcntl(p.w.get(), F_SETFL, O_NONBLOCK), 0);
    const auto data = pattern(4u << 20);
    size_t written = 0;
    errno = 0;
    EXPECT_FALSE(kes::write_all(p.w.get(), data.data(), data.size(), &written));
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_GT(written, 0u);
    ASSERT_LT(written, data.size());
    p.w.reset();
    auto got = drain(p.r.get());
    EXPECT_EQ(got.size(), written);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST(WriteAll, FailuresAndTheEmptyWrite)
{
    Pipe p;
    size_t written = 99;
    EXPECT_TRUE(kes::write_all(p.w.get(), "", 0, &written));
    EXPECT_EQ(written, 0u);
    errno = 0;
    EXPECT_FALSE(kes::write_all(p.r.get(), "x", 1, &written)); // read end
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(written, 0u);
}

TEST(SendAll, GoneSocketPeerIsAFailureNotASignal)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    kes::Fd a(sv[0]), b(sv[1]);
    EXPECT_TRUE(kes::send_all(a.get(), "hello", 5, MSG_NOSIGNAL));
    char buf[5];
    EXPECT_EQ(kes::read_full(b.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    b.reset();
    errno = 0;
    EXPECT_FALSE(kes::send_all(a.get(), "x", 1, MSG_NOSIGNAL)); // no SIGPIPE
    EXPECT_EQ(errno, EPIPE);
}

TEST(ReadFull, WholeCountFromPiecesThroughSignals)
{
    Pipe p;
    const auto data = pattern(1u << 20);
    std::thread writer = quiet_thread([&] {
        // Small pieces, so that every read of the reader comes back short.
        for (size_t off = 0; off < data.size(); off += 1000)
            ASSERT_TRUE(kes::write_all(p.w.get(), data.data() + off,
                                       std::min<size_t>(1000, data.size() - off)));
    });
    std::vector<unsigned char> got(data.size());
    ssize_t n;
    {
        SignalStorm storm;
        n = kes::read_full(p.r.get(), got.data(), got.size());
    }
    writer.join();
    EXPECT_EQ(n, ssize_t(data.size()));
    EXPECT_TRUE(got == data);
}

TEST(ReadFull, EndOfFileAndFailure)
{
    struct Case {
        const char *what;
        size_t sent;
        size_t asked;
        ssize_t result;
    } cases[] = {
        {"exact", 10, 10, 10},
        {"end of file first", 3, 10, 3},
        {"nothing before the end", 0, 10, 0},
        {"asks for nothing", 5, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pipe p;
        ASSERT_TRUE(kes::write_all(p.w.get(), "0123456789", c.sent));
        p.w.reset();
        char buf[16] = {};
        EXPECT_EQ(kes::read_full(p.r.get(), buf, c.asked), c.result);
        EXPECT_EQ(std::string(buf, size_t(c.result > 0 ? c.result : 0)),
                  std::string("0123456789", size_t(c.result > 0 ? c.result : 0)));
    }
    Pipe p;
    char buf[4];
    errno = 0;
    EXPECT_EQ(kes::read_full(p.w.get(), buf, sizeof buf), -1); // write end
    EXPECT_EQ(errno, EBADF);
}

// A replaced file has the mode asked for whatever the old file, a temporary
// file left behind or the umask said; a failed replacement leaves the old
// file and no temporary one.
TEST(ReplaceFile, ModeAndContentOrTheOldFile)
{
    char dir_template[] = "/tmp/kes_replace_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string path = dir + "/state.txt", tmp = path + ".tmp";
    auto content = [](const std::string &name) {
        kes::Fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[64];
        ssize_t n = fd.get() >= 0 ? kes::read_full(fd.get(), buf, sizeof buf) : -1;
        return n < 0 ? std::string("(none)") : std::string(buf, size_t(n));
    };
    auto mode = [](const std::string &name) {
        struct stat st;
        return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
    };

    struct Case {
        const char *what;
        mode_t old_mode; // of the file replaced
        mode_t left_tmp; // a temporary file left behind of this mode; 0 for none
        mode_t mask;     // the umask while replacing
    } cases[] = {
        {"world-readable file", 0644, 0, 022},
        {"temporary file left behind", 0600, 0666, 0},
        {"umask takes the owner's bits", 0600, 0, 0277},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            kes::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(kes::write_all(fd.get(), "old"));
            ASSERT_EQ(fchmod(fd.get(), c.old_mode), 0);
        }
        if (c.left_tmp) {
            kes::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(kes::write_all(fd.get(), "left behind, longer than new"));
            ASSERT_EQ(fchmod(fd.get(), c.left_tmp), 0);
        }
        mode_t saved = umask(c.mask);
        bool ok = kes::replace_file(path, "new", 0600);
        umask(saved);
        EXPECT_TRUE(ok);
        EXPECT_EQ(content(path), "new");
        EXPECT_EQ(mode(path), 0600u);
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    }

    // The new content cannot be written (as on a full disk): the old file
    // stays as it was.
    ASSERT_EQ(symlink("/dev/full", tmp.c_str()), 0);
    errno = 0;
    EXPECT_FALSE(kes::replace_file(path, "newer", 0600));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(content(path), "new");
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    EXPECT_EQ(mode("/dev/full") & 0666, 0666u);

    // No folder to write in: nothing is made.
    EXPECT_FALSE(kes::replace_file(dir + "/missing/state.txt", "x", 0600));
    EXPECT_EQ(errno, ENOENT);

    unlink(path.c_str());
    rmdir(dir.c_str());
}

} // namespace
