// Lists of users in deployment settings; kes_users.h states the contract.
#include "kes_users.h"

#include <pwd.h>

namespace kes
{

bool parse_id(std::string_view text, uint32_t *id)
{
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value >= 0xFFFFFFFFull) return false;
    *id = uint32_t(value);
    return true;
}

bool parse_users(const char *text, std::set<uint32_t> *uids, std::string *bad)
{
    std::string list(text ? text : "");
    for (char &ch : list)
        if (ch == ',' || ch == '\t') ch = ' ';
    size_t at = 0;
    while ((at = list.find_first_not_of(' ', at)) != std::string::npos) {
        size_t end = list.find(' ', at);
        std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
        uint32_t id = 0;
        bool digits = word.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            if (parse_id(word, &id)) {
                uids->insert(id);
                continue;
            }
        } else if (const struct passwd *pw = getpwnam(word.c_str())) {
            uids->insert(uint32_t(pw->pw_uid));
            continue;
        }
        *bad = word;
        return false;
    }
    return true;
}

} // namespace kes
