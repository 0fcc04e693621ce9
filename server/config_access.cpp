/*
 * Turns the text of an access file into a list of rules and works out from that list which access
 * a caller has to a name. Loading reads a size-limited regular file and hands its text to the
 * parser, which replaces the caller's rules only once the whole text was accepted. The queries
 * keep no state and take the rules as an argument. Among the rules that match both name and
 * caller, the one with the longest prefix decides, and a name that none matches gets no access.
 */
#include "config_access.h"

#include "kes_fd.h"
#include "kes_io.h"
#include "kes_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace
{

bool is_blank(char c)
{
    // The carriage return counts as blank so that lines ending in CR LF parse like the others.
    return c == ' ' || c == '\t' || c == '\r';
}

// Splits a line (comment already cut) into its fields.
std::vector<std::string_view> split_fields(std::string_view line)
{
    // The fields are views into the caller's text and must not outlive it.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        // Trailing blanks leave start at the end of the line, so no empty field is added.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool starts_with(std::string_view text, std::string_view head)
{
    // substr clamps to the text, so a longer head just compares unequal. An empty head matches any
    // text, which is how a rule with an empty prefix covers all names.
    return text.substr(0, head.size()) == head;
}

// Reads the who field into rule; false with *why set when it is not one.
bool parse_who(std::string_view who, AccessRule *rule, std::string *why)
{
    if (who == "*") {
        rule->who = AccessRule::Who::Everyone;
        // A fixed id makes two "*" rules compare equal in the duplicate check of
        // config_access_parse.
        rule->id = 0;
        return true;
    }
    std::string_view value;
    if (starts_with(who, "uid:") || starts_with(who, "gid:")) {
        rule->who = who[0] == 'u' ? AccessRule::Who::User : AccessRule::Who::Group;
        value = who.substr(4);
        uint32_t id = 0;
        if (kes::parse_id(value, &id)) {
            rule->id = id;
            return true;
        }
        *why = "no " + std::string(who.substr(0, 3)) + " '" + std::string(value) + "'";
        return false;
    }
    if (starts_with(who, "user:")) {
        std::string name(who.substr(5));
        // The entry lies in static storage that a later lookup may overwrite, so the id is copied
        // at once. The name is resolved here only; the rule keeps the number.
        const passwd *pw = name.empty() ? nullptr : getpwnam(name.c_str());
        if (!pw) {
            *why = "unknown user '" + name + "'";
            return false;
        }
        rule->who = AccessRule::Who::User;
        rule->id = pw->pw_uid;
        return true;
    }
    if (starts_with(who, "group:")) {
        std::string name(who.substr(6));
        const group *gr = name.empty() ? nullptr : getgrnam(name.c_str());
        if (!gr) {
            *why = "unknown group '" + name + "'";
            return false;
        }
        rule->who = AccessRule::Who::Group;
        rule->id = gr->gr_gid;
        return true;
    }
    *why = "unknown who '" + std::string(who) + "'";
    return false;
}

bool parse_access(std::string_view text, AccessLevel *level)
{
    static const struct {
        const char *word;
        AccessLevel level;
    } kWords[] = {
        {"none", AccessLevel::None},
        {"read", AccessLevel::Read},
        {"write", AccessLevel::Write},
    };
    for (const auto &w : kWords) {
        // The match is exact, case included: "Read" is refused.
        if (text == w.word) {
            *level = w.level;
            return true;
        }
    }
    return false;
}

// Whether rule names the caller.
bool names_caller(const AccessRule &rule, uid_t uid, const gid_t *gids, size_t ngids)
{
    switch (rule.who) {
    case AccessRule::Who::Everyone:
        return true;
    case AccessRule::Who::User:
        return rule.id == uid;
    case AccessRule::Who::Group:
        // Only the given list is searched, so a primary group counts only if the caller put it in
        // gids.
        for (size_t i = 0; i < ngids; ++i)
            if (rule.id == gids[i]) return true;
        return false;
    }
    return false;
}

} // namespace

bool config_access_parse(const char *text, size_t len, AccessRules *rules, std::string *error)
{
    // Rules collect here first, so a failure on any line leaves *rules as it was.
    AccessRules parsed;
    std::string_view rest(text, len);
    unsigned lineNo = 0;
    while (!rest.empty()) {
        ++lineNo;
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is still parsed, and a newline at the very end starts no
        // further line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        auto fail = [&](const std::string &why) {
            *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        // A zero byte would end the text early for any C reader of the
        // file, so the file is refused rather than read two ways.
        if (line.find('\0') != std::string_view::npos) return fail("zero byte");
        // The cut applies anywhere in the line, even inside a field: "uid:5 read a#b" gives the
        // prefix "a".
        size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> fields = split_fields(line);
        // Blank and comment lines are skipped after being counted, so reported line numbers match
        // the file.
        if (fields.empty()) continue;
        if (fields.size() != 3)
            return fail("expected who, access and names, found " + std::to_string(fields.size()) +
                        " field" + (fields.size() == 1 ? "" : "s"));

        AccessRule rule;
        rule.line = lineNo;
        std::string why;
        if (!parse_who(fields[0], &rule, &why)) return fail(why);
        if (!parse_access(fields[1], &rule.access))
            return fail("unknown access '" + std::string(fields[1]) + "'");
        // Only a lone "*" means all names; in "app*" the star is an ordinary character of the
        // prefix.
        if (fields[2] != "*") rule.prefix = std::string(fields[2]);
        // Ids are compared after names were resolved, so "user:" and "uid:" lines for the same
        // user and prefix clash. Hence equal-length matches in config_access_level can tie on who
        // only through different groups.
        for (const AccessRule &other : parsed) {
            if (other.who == rule.who && other.id == rule.id && other.prefix == rule.prefix)
                return fail("same caller and names as line " + std::to_string(other.line));
        }
        parsed.push_back(std::move(rule));
    }
    *rules = std::move(parsed);
    return true;
}

// Returns 0 or a negative errno value, with -EINVAL also standing for text the parser refuses.
// *error is set on each failure.
int config_access_load(const char *path, AccessRules *rules, std::string *error)
{
    // Without blocking: a FIFO in the file's place would otherwise hold the
    // open until some writer came, and the server with it.
    kes::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        // Saved first, because building the message may change errno.
        int err = errno;
        *error = std::string("cannot open: ") + strerror(err);
        return -err;
    }
    // Checking the open descriptor rather than the path ensures that the file examined is the one
    // read.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        int err = errno;
        *error = std::string("cannot read: ") + strerror(err);
        return -err;
    }
    // A directory can be opened read-only, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) {
        *error = std::string("cannot read: ") + strerror(EISDIR);
        return -EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return -EINVAL;
    }
    // One byte beyond the limit tells a file of the limit from a longer one.
    std::string text(kAccessFileMax + 1, '\0');
    ssize_t got = kes::read_full(fd.get(), text.data(), text.size());
    if (got < 0) {
        int err = errno;
        *error = std::string("cannot read: ") + strerror(err);
        return -err;
    }
    if (static_cast<size_t>(got) > kAccessFileMax) {
        *error = "longer than " + std::to_string(kAccessFileMax) + " bytes";
        return -EINVAL;
    }
    return config_access_parse(text.data(), static_cast<size_t>(got), rules, error) ? 0 : -EINVAL;
}

AccessLevel config_access_level(const AccessRules &rules, uid_t uid, const gid_t *gids,
                                size_t ngids, const char *name)
{
    std::string_view subject(name);
    const AccessRule *best = nullptr;
    AccessLevel level = AccessLevel::None;
    for (const AccessRule &rule : rules) {
        if (!starts_with(subject, rule.prefix) || !names_caller(rule, uid, gids, ngids)) continue;
        if (best) {
            // A longer prefix wins even when it grants less: with "* write app." and "uid:5 none
            // app.db.", user 5 gets none for "app.db.x".
            if (rule.prefix.size() < best->prefix.size()) continue;
            if (rule.prefix.size() == best->prefix.size()) {
                // At equal length the later enumerator of Who wins, so reordering that enum
                // changes decisions.
                if (rule.who < best->who) continue;
                // Two of the caller's groups for one prefix: the wider one.
                if (rule.who == best->who && rule.access <= level) continue;
            }
        }
        best = &rule;
        level = rule.access;
    }
    return level;
}

bool config_access_allowed(const AccessRules &rules, uid_t uid, const gid_t *gids, size_t ngids,
                           const char *name, AccessLevel wanted)
{
    // Relies on the AccessLevel values ascending with the access they grant.
    return config_access_level(rules, uid, gids, ngids, name) >= wanted;
}

AccessLevel config_access_lowest(const AccessRules &rules, uid_t uid, const gid_t *gids,
                                 size_t ngids, const char *prefix)
{
    // A name below the prefix is decided either by the rule that decides
    // the prefix itself or by a rule of a longer prefix that begins with it,
    // which decides its own prefix the same way: those are all the levels
    // the subtree can have.
    std::string_view head(prefix);
    AccessLevel lowest = config_access_level(rules, uid, gids, ngids, prefix);
    for (const AccessRule &rule : rules) {
        if (lowest == AccessLevel::None) break;
        // Prefixes no longer than head are already accounted for by the first lookup.
        if (rule.prefix.size() <= head.size() || !starts_with(rule.prefix, head)) continue;
        // A full lookup is needed instead of rule.access, since the rule may not name this caller
        // or may lose to another of the same prefix.
        AccessLevel at = config_access_level(rules, uid, gids, ngids, rule.prefix.c_str());
        if (at < lowest) lowest = at;
    }
    return lowest;
}

// Gives a level that any caller has at least, whatever its ids. Without a matching "*" rule that
// is none, as a caller might be named by no rule.
AccessLevel config_access_everyone(const AccessRules &rules, const char *name)
{
    std::string_view subject(name);
    const AccessRule *everyone = nullptr;
    for (const AccessRule &rule : rules) {
        if (rule.who != AccessRule::Who::Everyone || !starts_with(subject, rule.prefix)) continue;
        if (!everyone || rule.prefix.size() > everyone->prefix.size()) everyone = &rule;
    }
    if (!everyone) return AccessLevel::None;
    AccessLevel level = everyone->access;
    for (const AccessRule &rule : rules) {
        if (rule.who == AccessRule::Who::Everyone || !starts_with(subject, rule.prefix)) continue;
        // A shorter user or group rule loses to the "*" rule and is ignored. With "* read app.",
        // "uid:5 none *" changes nothing for "app.x", while "uid:5 none app." lowers the result to
        // none.
        if (rule.prefix.size() >= everyone->prefix.size() && rule.access < level)
            level = rule.access;
    }
    return level;
}

const char *config_access_level_name(AccessLevel level)
{
    switch (level) {
    case AccessLevel::None:
        return "none";
    case AccessLevel::Read:
        return "read";
    case AccessLevel::Write:
        return "write";
    }
    return "none";
}
