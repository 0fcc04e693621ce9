// The server's access rules: which caller may read or write which names,
// decided from the uid and groups the bus daemon reports for the sender.
//
// A rules file holds one rule per line, three fields apart by blanks or tabs,
// and '#' starts a comment that runs to the end of the line:
//
//     # who              access  names
//     *                  read    kescfg.
//     group:kescfg-admin write   kescfg.
//     uid:0              write   kescfg.
//     user:web           none    kescfg.secret.
//
// who is "*", "user:NAME", "uid:N", "group:NAME" or "gid:N"; access is
// "none", "read" or "write" (write includes read); names is a name prefix, or
// "*" for every name. User and group names are resolved when the file is
// read (getpwnam, getgrnam), so a renamed or new account needs a reread.
//
// Of the rules that name the caller (its uid, one of its groups, or "*"),
// the one with the longest prefix that the name begins with decides; among
// such rules of one prefix a user rule wins over a group rule, which wins
// over "*"; of group rules of one prefix for several of the caller's groups
// the widest access wins. A caller and name that no rule covers get none.
//
// Nothing here logs, and nothing keeps a pointer into the caller's text.
#ifndef KES_CONFIG_ACCESS_H
#define KES_CONFIG_ACCESS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Ordered: each level includes the ones below it.
enum class AccessLevel { None = 0, Read = 1, Write = 2 };

// One rule as read from a line, names resolved to numbers.
struct AccessRule {
    // Ordered by how specific the rule is for one prefix: a user rule wins
    // over a group rule, which wins over an everyone rule.
    enum class Who { Everyone = 0, Group = 1, User = 2 };
    Who who = Who::Everyone;
    // The uid of a user rule, the gid of a group rule; 0 for everyone.
    unsigned long id = 0;
    AccessLevel access = AccessLevel::None;
    // Empty for "*", which every name begins with.
    std::string prefix;
    // The line of the file the rule came from, from 1.
    unsigned line = 0;
};

using AccessRules = std::vector<AccessRule>;

// The largest rules file read; a longer one is refused.
constexpr size_t kAccessFileMax = 256u * 1024u;

// Reads len bytes of rules text into *rules (replaced whole). True when every
// line is a rule, a comment or blank. False otherwise, with *rules untouched
// and *error naming the first line it could not read and why ("line 3:
// unknown access 'rw'"): an unknown who, access or account name, a number
// that is no uid or gid, a field missing or one too many, a zero byte, or a
// second rule for the same caller and prefix.
bool config_access_parse(const char *text, size_t len, AccessRules *rules, std::string *error);

// Reads the rules file at path into *rules (replaced whole on 0). The file
// is opened without blocking, so a FIFO or device in its place never holds
// the caller. Returns 0 when read, -ENOENT when there is no such file
// (*rules untouched), -EISDIR for a folder, -EINVAL when it is not a
// regular file ("not a regular file"), is malformed or is longer than
// kAccessFileMax (*error says which line or why), or another negative
// errno when it could not be read (*error says why).
int config_access_load(const char *path, AccessRules *rules, std::string *error);

// The access that rules give the caller uid, whose groups are the ngids gids
// (its primary group among them), to name.
AccessLevel config_access_level(const AccessRules &rules, uid_t uid, const gid_t *gids,
                                size_t ngids, const char *name);

// Whether the caller may do what wanted asks on name: its level is wanted or
// wider.
bool config_access_allowed(const AccessRules &rules, uid_t uid, const gid_t *gids, size_t ngids,
                           const char *name, AccessLevel wanted);

// The lowest access the caller has to any name that begins with prefix (the
// prefix itself included): what it may do to a whole subtree, as a pattern
// delete or a factory reset does.
AccessLevel config_access_lowest(const AccessRules &rules, uid_t uid, const gid_t *gids,
                                 size_t ngids, const char *prefix);

// The access that every caller has to name, whatever its uid and groups,
// reckoned conservatively: the level the "*" rules give (none when no "*"
// rule covers the name), lowered by every user or group rule covering the
// name whose prefix is at least as long as that of the deciding "*" rule, as
// if each of them decided for some caller. Never wider than any caller's.
AccessLevel config_access_everyone(const AccessRules &rules, const char *name);

// "none", "read" or "write".
const char *config_access_level_name(AccessLevel level);

#endif
