// Deployment settings of farcall, from the environment. The defaults are the
// device's own values.
#include "farcall.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <syslog.h>

#include "kes_owners.h"
#include "kes_log_window.h"
#include "kes_users.h"
#include "vell.h"

namespace
{

const char kDefaultSendsms[] = "/app/bin/sendsms";
constexpr long kMaxPort = 65535;
// A larger divisor would turn the shortest time (1000 ms) into nothing.
constexpr long kMaxTimeScale = 1000;
constexpr long kMaxSendsmsTimeoutMs = 600000;

// The fallback password lives here for the life of the process, read once
// at start-up; it never goes to a log.
char fallback_password[FARCALL_PASSWORD_SIZE];
bool have_fallback_password = false;

bool read_long(const char *name, long min, long max, long *out)
{
    const char *text = std::getenv(name);
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

} // namespace

extern "C" int farcall_atshell_port(void)
{
    long port;
    return read_long("FARCALL_ATSHELL_PORT", 1, kMaxPort, &port) ? int(port) : 5454;
}

extern "C" const char *farcall_sendsms_path(void)
{
    const char *path = std::getenv("FARCALL_SENDSMS");
    return (path && *path) ? path : kDefaultSendsms;
}

extern "C" unsigned farcall_sendsms_timeout_ms(void)
{
    long ms;
    return read_long("FARCALL_SENDSMS_TIMEOUT_MS", 1, kMaxSendsmsTimeoutMs, &ms) ? unsigned(ms)
                                                                                 : 30000u;
}

extern "C" unsigned farcall_scaled_ms(unsigned ms)
{
    long scale;
    if (!read_long("FARCALL_TIME_SCALE", 1, kMaxTimeScale, &scale)) return ms;
    unsigned scaled = ms / unsigned(scale);
    return scaled ? scaled : 1u;
}

extern "C" void farcall_load_fallback_password(void)
{
    have_fallback_password = false;
    std::memset(fallback_password, 0, sizeof fallback_password);
    const char *path = std::getenv("FARCALL_FALLBACK_PASSWORD_FILE");
    if (!path || !*path) return;
    kes::FilePtr f(std::fopen(path, "re"));
    if (!f) return;
    // Only the first line counts; fgets bounds what is read of it.
    if (std::fgets(fallback_password, sizeof fallback_password, f.get())) {
        fallback_password[std::strcspn(fallback_password, "\r\n")] = '\0';
        have_fallback_password = true;
    }
}

extern "C" int farcall_fallback_password(char *buf, uint32_t size)
{
    if (!have_fallback_password || size == 0) return FARCALL_REJECTED;
    vell_strlcpy(buf, fallback_password, size);
    return FARCALL_OK;
}

namespace
{

bool sms_senders_set = false;
std::set<uint32_t> sms_senders;
// At most this many refusal lines per window; the rest are counted.
const int kRefusalLines = 20;
const time_t kRefusalWindowS = 10;
// The log line's mark of a signal refused because too many wait.
constexpr int CBUS_ERR_BUSY_SENDER = 1;

void log_refused_sender(const char *path, const cbus_sender_t &who, const char *unique, int rc)
{
    static kes::LogWindow window(kRefusalLines, kRefusalWindowS);
    if (!window.admit_now(LOG_WARNING, "farcall: %d further refused message signals not logged\n"))
        return;
    if (rc == 0)
        vell_slog(LOG_WARNING,
                  "farcall: refused the message signal of %s from uid %u (%s): not a sender "
                  "FARCALL_SMS_SENDERS names\n",
                  path, unsigned(who.uid), unique);
    else if (rc == CBUS_ERR_BUSY_SENDER)
        vell_slog(LOG_WARNING,
                  "farcall: refused the message signal of %s: too many signals wait for the bus "
                  "daemon's word on their sender (%s)\n",
                  path, unique);
    else
        vell_slog(LOG_WARNING,
                  "farcall: refused the message signal of %s: its sender is not known (%s)\n", path,
                  std::strerror(-rc));
}

// A signal whose sender the bus daemon has not told yet.
struct Waiting {
    std::string sender, subject, path;
};
std::deque<Waiting> waiting;
farcall_take_cb take_signal = nullptr;
bool watching = false;

void decide(const char *unique, int rc, const cbus_sender_t &who, const char *subject,
            const char *path)
{
    if (rc == 0 && sms_senders.count(who.uid)) {
        if (take_signal) take_signal(subject, path);
        return;
    }
    log_refused_sender(path, who, unique, rc);
}

// The daemon's word on unique: the signals that waited for it, in order.
void on_sender_learnt(cbus_conn_t *conn, const char *unique, int result, void *)
{
    std::vector<Waiting> mine;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->sender == unique) {
            mine.push_back(std::move(*it));
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (const Waiting &w : mine) {
        cbus_sender_t who;
        std::memset(&who, 0, sizeof who);
        int rc = result == 0 ? cbus_sender_lookup(conn, unique, &who) : result;
        decide(unique, rc, who, w.subject.c_str(), w.path.c_str());
    }
}

} // namespace

extern "C" int farcall_load_sms_senders(void)
{
    sms_senders.clear();
    const char *text = std::getenv("FARCALL_SMS_SENDERS");
    sms_senders_set = text != nullptr;
    std::string bad;
    if (!kes::parse_users(text, &sms_senders, &bad)) {
        vell_slog(LOG_ERR, "farcall: FARCALL_SMS_SENDERS: no such user \"%s\"\n", bad.c_str());
        return FARCALL_REJECTED;
    }
    if (sms_senders_set && sms_senders.empty())
        vell_slog(LOG_WARNING,
                  "farcall: FARCALL_SMS_SENDERS names no user: every message signal is refused\n");
    return FARCALL_OK;
}

namespace
{
bool atshell_users_set = false;
std::set<uint32_t> atshell_users;
} // namespace

extern "C" int farcall_load_atshell_users(void)
{
    atshell_users.clear();
    const char *text = std::getenv("FARCALL_ATSHELL_USER");
    atshell_users_set = text != nullptr;
    std::string bad;
    if (!kes::parse_users(text, &atshell_users, &bad)) {
        vell_slog(LOG_ERR, "farcall: FARCALL_ATSHELL_USER: no such user \"%s\"\n", bad.c_str());
        return FARCALL_REJECTED;
    }
    return FARCALL_OK;
}

extern "C" bool farcall_atshell_users_set(void)
{
    return atshell_users_set;
}

extern "C" bool farcall_atshell_user_allowed(uint32_t uid)
{
    return !atshell_users_set || atshell_users.count(uid) > 0;
}

extern "C" int farcall_watch_sms_senders(cbus_conn_t *conn, farcall_take_cb take)
{
    take_signal = take;
    watching = false;
    if (!sms_senders_set) return FARCALL_OK;
    if (cbus_conn_set_sender_cb(conn, on_sender_learnt, nullptr) != 0) return FARCALL_REJECTED;
    watching = true;
    return FARCALL_OK;
}

extern "C" void farcall_sms_sender_check(cbus_conn_t *conn, const char *subject, const char *path)
{
    if (!sms_senders_set) {
        if (take_signal) take_signal(subject, path);
        return;
    }
    cbus_sender_t who;
    std::memset(&who, 0, sizeof who);
    const char *unique = cbus_sender_name(conn);
    int rc = !unique    ? CBUS_ERR_INVALID
             : watching ? cbus_sender_lookup(conn, unique, &who)
                        : cbus_sender_get(conn, &who);
    if (rc != CBUS_ERR_PENDING) {
        decide(unique ? unique : "", rc, who, subject, path);
        return;
    }
    size_t of_sender = 0;
    for (const Waiting &w : waiting)
        if (w.sender == unique) of_sender++;
    if (of_sender >= FARCALL_WAITING_PER_SENDER || waiting.size() >= FARCALL_WAITING_MAX) {
        log_refused_sender(path, who, unique, CBUS_ERR_BUSY_SENDER);
        return;
    }
    waiting.push_back({unique, subject, path});
}