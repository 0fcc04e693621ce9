// The access rules in force in kescfg: read from the rules file at start and
// again on SIGHUP, and checked for every message when it is carried out, from
// the sender's uid and groups as the bus daemon reports them (never anything
// the sender wrote), learnt once per sender without waiting
// (cbus_sender_lookup). The rules themselves, their file format and the
// decision are config_access.h's.
//
// Without a rules file every caller may read and write every name, and the
// bus daemon is not asked who sent a message. Everything here runs on the
// event-loop thread.
#ifndef KES_CONFIG_SERVER_ACCESS_H
#define KES_CONFIG_SERVER_ACCESS_H

#include "cbus.h"
#include "config_access.h"
#include "config_serve_queue.h"
#include "fdloop.h"

#include <sys/types.h>

#include <string>

// Deployment setting with the path of the rules file.
#define CONFIG_ACCESS_FILE_ENV "KESCFG_ACCESS_FILE"
#define CONFIG_ACCESS_FILE_DEFAULT "/etc/kescfg/access.conf"

// Refusals are logged at LOG_WARNING, at most one line per this period; the
// refusals left unlogged in a period are counted and their number logged at
// its end.
constexpr int kAccessLogPeriodMs = 1000;

// Reads the rules file that KESCFG_ACCESS_FILE names (or the default). No
// such file: no rules, everyone may do everything. Any other failure (a
// malformed line, an unreadable file) logs the path and the line or the
// reason at LOG_ERR and ends the program with EXIT_FAILURE, so a broken file
// never means "allow all". Then takes SIGHUP on loop (fdloop_signal_add):
// each SIGHUP calls config_access_reload. Called once, before any thread is
// started and before the server takes requests.
void config_access_start(_fdloop_t *loop);

// Reads the rules file again. 0 when its rules are in force (a removed file:
// no rules, as at start); otherwise the rules in force stay as they were and
// the path and the line or the reason are logged at LOG_ERR; returns the
// negative errno of config_access_load.
int config_access_reload(void);

// Whether rules are in force now (a rules file was read).
bool config_access_ruled(void);

// The rules' level for a caller with no rules in force: everything.
constexpr AccessLevel kAccessWithoutRules = AccessLevel::Write;

// The sender of the message being handled, taken when the object is made.
class AccessCaller
{
  public:
    // With rules in force asks the bus daemon who sent the message being
    // handled on conn (cbus_sender_get, one blocking call). A sender the
    // daemon cannot tell (it left the bus, or is in too many groups) gets
    // no access at all.
    explicit AccessCaller(cbus_conn_t *conn);
    // The sender as its queue learnt it (no call to the daemon). One whose
    // queue began without rules in force (unasked) has full access while
    // there are none; once there are, it is judged as unknown.
    explicit AccessCaller(const kescfg::SenderId &id);

    // The caller's level for name, and the lowest for any name beginning
    // with prefix (config_access_lowest).
    AccessLevel level(const char *name) const;
    AccessLevel lowest(const char *prefix) const;

    // Whether the caller may do what wanted asks on name (for all, on every
    // name beginning with it). A refusal is logged, rate-limited, with the
    // uid, what was asked (op: "read", "write", "pattern delete", ...) and
    // the name.
    bool may(const char *op, const char *name, AccessLevel wanted) const;
    bool may_all(const char *op, const char *prefix, AccessLevel wanted) const;

  private:
    bool allowed(const char *op, const char *name, AccessLevel level, AccessLevel wanted) const;

    bool ruled_ = false; // rules were in force when the message arrived
    bool known_ = false; // the daemon told who sent it
    int error_ = 0;      // why it could not tell
    uid_t uid_ = 0;
    unsigned ngids_ = 0;
    gid_t gids_[CBUS_SENDER_GROUPS_MAX] = {};
};

// Whether a signal of caller may be carried out: write needs write access
// to its name, writev to every name it holds, delm to every name its
// pattern can match (the text before a final '*' as a prefix), sync to its
// name (a database name alone stands for its names, "kescfg" for
// "kescfg."). Other words are let through to be answered as today. Checked
// when the signal's turn comes, before it is carried out or held, on the
// credentials learnt for its sender; a refused signal is dropped (logged as
// may logs).
bool config_access_admit_signal(const AccessCaller &caller, const char *op, const char *name,
                                const void *payload, unsigned len);

// The name a check of a database name alone is made on: "kescfg" stands for
// "kescfg.", every other name for itself. The result points into out or name.
const char *config_access_check_name(const char *name, std::string *out);

// The names a pattern (readm, delm: a final '*' makes the text before it a
// prefix; a record part of only dots before it means the whole database) can
// match, as a prefix; true, or false for a pattern without a final '*',
// which matches only itself.
bool config_access_pattern_head(const char *pattern, std::string *head);

// The level every user has for name, whatever its uid and groups
// (config_access_everyone; kAccessWithoutRules when no rules are in force).
AccessLevel config_access_everyone_level(const char *name);

#endif
