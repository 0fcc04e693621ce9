// sms-deliver: a stand-in of the device's SMS service on the receiving side.
// It writes a received message file and announces it with the bus signal
// "net_sms.received", whose data is the file's path (with its terminator).
//
//   sms-deliver --dir DIR --from NUMBER [--sent TIME] [--received TIME] TEXT
//       writes DIR/sms-<pid>-<n>.txt, mode 0600 (the text holds the
//       password), and announces it by its absolute path:
//           From: NUMBER
//           Sent: TIME          (default: now, as 24-05-17 10:20:30)
//           Received: TIME      (default: now)
//           <empty line>
//           TEXT
//   sms-deliver --path FILE
//       announces an existing file (or any path) as it is
//
// Either form then stays on the bus until farcall has handled the signal
// (at most --wait MS, default 90000; at once when farcall is not on the
// bus): farcall asks the bus daemon who sent it, which the daemon can tell
// only while the sender is connected.
//
// Prints the path on standard output. Exit status 0 when the signal was
// sent, 1 otherwise, 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "cbus.h"
#include "fdloop.h"
#include "kes_io.h"
#include "kes_version.h"

namespace
{

// The bus connection name of the receiver (farcall's).
const char kReceiver[] = "farcall";
// farcall handles signals between its other work, which may block it for
// two SMS sender time-outs (FARCALL_SENDSMS_TIMEOUT_MS, 30 s each) and a
// settings read.
constexpr unsigned long kDefaultWaitMs = 90000;
constexpr unsigned long kMaxWaitMs = 3600000;

// The platform has no way to release a loop; kept reachable until exit.
_fdloop_t *deliver_loop = nullptr;

const char kUsage[] = "usage: sms-deliver --dir DIR --from NUMBER [--sent TIME] "
                      "[--received TIME] [--wait MS] TEXT\n"
                      "       sms-deliver --path FILE [--wait MS]\n"
                      "       sms-deliver --help | --version\n"
                      "A stand-in of the device's SMS service: writes a received message\n"
                      "(or takes FILE) and announces it on the bus as net_sms.received, then\n"
                      "waits until farcall has handled it (at most MS milliseconds, default\n"
                      "90000).\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

std::string now_text()
{
    char buf[32];
    std::time_t t = std::time(nullptr);
    std::tm tm;
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Creates a message file no other run uses (the pid and a counter until one
// is free) in the absolute form of dir, readable by its owner only: the text
// holds the password. Returns the descriptor and stores the path; -1 when
// dir cannot be resolved or no file can be made there.
int new_file(const std::string &dir, std::string *path)
{
    char *real = realpath(dir.c_str(), nullptr);
    if (!real) return -1;
    std::string base = real;
    std::free(real);
    for (int n = 0;; n++) {
        *path = base + "/sms-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".txt";
        int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

} // namespace

int main(int argc, char **argv)
{
    int status = kes_standard_option(argc, argv, "sms-deliver", kUsage);
    if (status >= 0) return status;
    std::string dir, from, sent = now_text(), received = sent, text, path;
    unsigned long wait_ms = kDefaultWaitMs;
    bool have_text = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--dir" && has_value)
            dir = argv[++i];
        else if (a == "--from" && has_value)
            from = argv[++i];
        else if (a == "--sent" && has_value)
            sent = argv[++i];
        else if (a == "--received" && has_value)
            received = argv[++i];
        else if (a == "--path" && has_value)
            path = argv[++i];
        else if (a == "--wait" && has_value) {
            char *end = nullptr;
            errno = 0;
            wait_ms = std::strtoul(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0' || wait_ms == 0 || wait_ms > kMaxWaitMs ||
                argv[i][0] == '-')
                return usage();
        } else if (!have_text && a.compare(0, 2, "--") != 0) {
            text = a;
            have_text = true;
        } else
            return usage();
    }
    if (path.empty()) {
        if (dir.empty() || !have_text) return usage();
        int fd = new_file(dir, &path);
        const std::string message =
            "From: " + from + "\nSent: " + sent + "\nReceived: " + received + "\n\n" + text + "\n";
        bool written = fd >= 0 && kes::write_all(fd, message.data(), message.size());
        if (fd >= 0 && close(fd) != 0) written = false;
        if (!written) {
            if (path.empty()) path = dir;
            std::fprintf(stderr, "sms-deliver: cannot write %s\n", path.c_str());
            return 1;
        }
    }

    deliver_loop = fdloop_init();
    std::string name = "sms_deliver_" + std::to_string(getpid());
    cbus_conn_t *conn = deliver_loop ? cbus_conn_create(deliver_loop, name.c_str()) : nullptr;
    if (!conn) {
        std::fprintf(stderr, "sms-deliver: cannot reach the bus\n");
        return 1;
    }
    int rc = cbus_send_signal(conn, "net_sms.received", path.c_str(), unsigned(path.size() + 1));
    if (rc != 0) {
        cbus_conn_destroy(conn);
        std::fprintf(stderr, "sms-deliver: signal not sent\n");
        return 1;
    }
    // The signal is out; a receiver that is away or slow is no failure of
    // the delivery, but worth a line.
    int handled = cbus_wait_handled(conn, kReceiver, unsigned(wait_ms));
    if (handled != 0 && handled != CBUS_ERR_NO_PROVIDER)
        std::fprintf(stderr, "sms-deliver: farcall has not confirmed the signal: %s\n",
                     std::strerror(-handled));
    cbus_conn_destroy(conn);
    std::printf("%s\n", path.c_str());
    return 0;
}
