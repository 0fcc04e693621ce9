// The access rules in force in kescfg: loading at start and on SIGHUP, the
// caller of a message, the signal admission and the rate-limited log of
// refusals.
#include "config_server_access.h"

#include "config_proto.h"
#include "config_vbuf.h"
#include "vell.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Null until config_access_start sets it. While it is null, refusal_may_log still counts refusals
// but arms no timer, so the next logged refusal tells the count.
_fdloop_t *loop = nullptr;
// Chosen once in config_access_start, so each reload reads the same path.
std::string path;
// Rules in force; without a rules file there are none to check.
bool ruled = false;
// Replaced as a whole by load. AccessCaller holds no copy of it, so a check uses the list as it
// stands when the check is made.
AccessRules rules;

// ---- the log of refusals ----

using Clock = std::chrono::steady_clock;
Clock::time_point period_start;
bool period_open = false;
unsigned suppressed = 0;

// Runs both as the timer's callback and directly when a new period opens. Zeroing the count makes
// a second run silent, so neither path has to know whether the other came first.
int log_suppressed(void *)
{
    if (suppressed)
        vell_slog(LOG_WARNING, "Access refused %u more times in the last second\n", suppressed);
    suppressed = 0;
    return 0;
}

// One line per period; the others of the period are counted and told at its
// end by a timer.
bool refusal_may_log()
{
    Clock::time_point now = Clock::now();
    // A refusal at 0 ms is logged and one at 300 ms is counted; one at exactly 1000 ms opens the
    // next period. period_open is tested first because period_start means nothing before the first
    // refusal.
    if (!period_open || now - period_start >= std::chrono::milliseconds(kAccessLogPeriodMs)) {
        // The count of the period before, if its timer has not told it yet.
        log_suppressed(nullptr);
        period_open = true;
        period_start = now;
        return true;
    }
    // Only the step from 0 to 1 arms the timer, so a burst of refusals costs one timer and not one
    // each.
    if (suppressed++ == 0 && loop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            period_start + std::chrono::milliseconds(kAccessLogPeriodMs) - now);
        // The cast drops the fraction of a millisecond, so 1 is added to keep the timer from
        // firing before the period ends: with 699.6 ms left, 699 becomes 700.
        fdloop_timer_add(loop, static_cast<int>(left.count()) + 1, log_suppressed, nullptr);
    }
    return false;
}

// ---- loading ----

int load(bool at_start)
{
    // The file is parsed into a local list, so a failure halfway leaves the rules in force
    // untouched.
    AccessRules fresh;
    std::string error;
    int rc = config_access_load(path.c_str(), &fresh, &error);
    // Only a missing file means "no rules". Every other error takes the failure path below, and so
    // never opens access.
    if (rc == -ENOENT) {
        // On a reload this is logged only when rules were in force until now; repeated SIGHUPs
        // without a file stay quiet.
        if (at_start || ruled)
            vell_slog(LOG_INFO, "No access rules file %s: every caller may read and write\n",
                      path.c_str());
        ruled = false;
        rules.clear();
        return 0;
    }
    if (rc != 0) {
        vell_slog(LOG_ERR, "Access rules %s: %s%s\n", path.c_str(), error.c_str(),
                  at_start ? "" : "; the rules in force stay");
        return rc;
    }
    rules = std::move(fresh);
    // Set even if the list is empty: a file that was read puts rules in force, which is not the
    // same as having no file.
    ruled = true;
    vell_slog(LOG_INFO, "Access rules %s: %u rule%s\n", path.c_str(),
              static_cast<unsigned>(rules.size()), rules.size() == 1 ? "" : "s");
    return 0;
}

// The result can be dropped, since load has logged the outcome and a failure changes nothing.
void on_sighup(int, void *)
{
    config_access_reload();
}

// State of one walk over a multi-write. The caller is borrowed for that walk, and refused only
// ever goes from false to true.
struct WritevAdmission {
    const AccessCaller *caller;
    bool refused;
};

// Each refusal goes through the rate limit: three refused names in a fresh period give one line
// and a count of two.
int writev_item_admit(void *ctx, unsigned, const char *name, const void *, unsigned, int)
{
    auto *walk = static_cast<WritevAdmission *>(ctx);
    // The walk goes on past a refusal so that every refused name is logged.
    if (!walk->caller->may("write", name, AccessLevel::Write)) walk->refused = true;
    return 0;
}

} // namespace

void config_access_start(_fdloop_t *eventLoop)
{
    loop = eventLoop;
    const char *setting = std::getenv(CONFIG_ACCESS_FILE_ENV);
    // A variable that is set but empty counts as unset.
    path = setting && *setting ? setting : CONFIG_ACCESS_FILE_DEFAULT;
    if (load(true) != 0) std::exit(EXIT_FAILURE);

    // Taken after the first load, so a reload always finds path set and a first set of rules
    // decided.
    int rc = fdloop_signal_add(loop, SIGHUP, on_sighup, nullptr);
    if (rc != 0) {
        vell_slog(LOG_ERR, "Cannot take SIGHUP to reread the access rules: %s\n",
                  std::strerror(-rc));
        std::exit(EXIT_FAILURE);
    }
}

int config_access_reload(void)
{
    return load(false);
}

// Without rules the daemon is not asked and known_ stays false; level and lowest therefore test
// ruled_ before known_. If the daemon cannot tell, known_ also stays false, which then means no
// access.
AccessCaller::AccessCaller(cbus_conn_t *conn) : ruled_(ruled)
{
    if (!ruled_) return;
    cbus_sender_t who;
    error_ = cbus_sender_get(conn, &who);
    if (error_ != 0) return;
    known_ = true;
    uid_ = static_cast<uid_t>(who.uid);
    // Capped at the size of gids_, so the copy below cannot run past the array.
    ngids_ = who.ngroups < CBUS_SENDER_GROUPS_MAX ? who.ngroups : CBUS_SENDER_GROUPS_MAX;
    for (unsigned i = 0; i < ngids_; ++i)
        gids_[i] = static_cast<gid_t>(who.groups[i]);
}

AccessCaller::AccessCaller(const kescfg::SenderId &id) : ruled_(ruled)
{
    if (!ruled_) return;
    using State = kescfg::SenderId::State;
    if (id.state != State::known) {
        // Only a failed lookup carries an error of its own. The other states, unasked or pending,
        // get CBUS_ERR_INVALID so that the refusal log has a code to show.
        error_ = id.state == State::failed ? id.error : CBUS_ERR_INVALID;
        return;
    }
    known_ = true;
    uid_ = static_cast<uid_t>(id.who.uid);
    ngids_ = id.who.ngroups < CBUS_SENDER_GROUPS_MAX ? id.who.ngroups : CBUS_SENDER_GROUPS_MAX;
    for (unsigned i = 0; i < ngids_; ++i)
        gids_[i] = static_cast<gid_t>(id.who.groups[i]);
}

bool config_access_ruled(void)
{
    return ruled;
}

AccessLevel AccessCaller::level(const char *name) const
{
    if (!ruled_) return kAccessWithoutRules;
    if (!known_) return AccessLevel::None;
    return config_access_level(rules, uid_, gids_, ngids_, name);
}

AccessLevel AccessCaller::lowest(const char *prefix) const
{
    if (!ruled_) return kAccessWithoutRules;
    if (!known_) return AccessLevel::None;
    return config_access_lowest(rules, uid_, gids_, ngids_, prefix);
}

// Relies on AccessLevel values rising from None through Read to Write, so write access also
// satisfies a read. The rate limit affects only the log line, never the answer.
bool AccessCaller::allowed(const char *op, const char *name, AccessLevel level,
                           AccessLevel wanted) const
{
    if (level >= wanted) return true;
    if (refusal_may_log()) {
        // For an unknown sender uid_ is still 0 and would read as root in the log, so the error
        // code is printed instead.
        if (known_)
            vell_slog(LOG_WARNING, "Access refused: uid %u, %s of \"%s\"\n",
                      static_cast<unsigned>(uid_), op, name);
        else
            vell_slog(LOG_WARNING, "Access refused: sender unknown (%d), %s of \"%s\"\n", error_,
                      op, name);
    }
    return false;
}

bool AccessCaller::may(const char *op, const char *name, AccessLevel wanted) const
{
    return allowed(op, name, level(name), wanted);
}

// Judges by the lowest level under the prefix, so one name below the wanted level refuses the
// whole operation. The log shows the prefix, not that name.
bool AccessCaller::may_all(const char *op, const char *prefix, AccessLevel wanted) const
{
    return allowed(op, prefix, lowest(prefix), wanted);
}

// When the dot is added the result is out's own buffer, so out must outlive the result and stay
// unchanged while it is used.
const char *config_access_check_name(const char *name, std::string *out)
{
    if (std::strchr(name, '.')) return name;
    *out = std::string(name) + ".";
    return out->c_str();
}

bool config_access_pattern_head(const char *pattern, std::string *head)
{
    size_t n = std::strlen(pattern);
    if (n == 0 || pattern[n - 1] != '*') return false;
    *head = std::string(pattern, n - 1);
    // "kescfg..*" leaves "kescfg..", with nothing but dots from index 6, and is cut to "kescfg.".
    // "kescfg.net.*" keeps "kescfg.net.", and "kes*" has no dot and keeps "kes". A lone "*" gives
    // an empty prefix.
    size_t dot = head->find('.');
    // "kescfg..*" and "kescfg.*" both match the whole database.
    if (dot != std::string::npos && head->find_first_not_of('.', dot) == std::string::npos)
        head->resize(dot + 1);
    return true;
}

bool config_access_admit_signal(const AccessCaller &caller, const char *op, const char *name,
                                const void *payload, unsigned len)
{
    if (!ruled) return true;
    bool write = std::strcmp(op, KES_CONFIG_OP_WRITE) == 0;
    bool writev = std::strcmp(op, KES_CONFIG_OP_WRITEV) == 0;
    bool delm = std::strcmp(op, KES_CONFIG_OP_DELM) == 0;
    bool sync = std::strcmp(op, KES_CONFIG_OP_SYNC) == 0;
    if (!write && !writev && !delm && !sync) return true;

    if (writev) {
        // The subject's name is not checked here, only the names inside the payload. The walk's
        // result is ignored because signal_writev drops a malformed buffer whole before any write.
        WritevAdmission walk{&caller, false};
        kes_config_vbuf_parse(payload, len, writev_item_admit, &walk);
        return !walk.refused;
    }
    if (write) return caller.may("write", name, AccessLevel::Write);
    std::string text;
    if (delm) {
        // A pattern with a final '*' needs write access to all it can match; without one it names
        // a single record and is checked as such.
        if (config_access_pattern_head(name, &text))
            return caller.may_all("pattern delete", text.c_str(), AccessLevel::Write);
        return caller.may("pattern delete", name, AccessLevel::Write);
    }
    return caller.may("sync", config_access_check_name(name, &text), AccessLevel::Write);
}

// config_change_cbus_cb uses this to leave a value out of a change signal when the level is below
// Read.
AccessLevel config_access_everyone_level(const char *name)
{
    return ruled ? config_access_everyone(rules, name) : kAccessWithoutRules;
}
