// Lists of users in deployment settings; kes_users.h states the contract.
#include "kes_users.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>

namespace kes
{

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
        bool digits = word.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            errno = 0;
            unsigned long long id = strtoull(word.c_str(), nullptr, 10);
            if (errno == 0 && id < 0xffffffffULL) { // (uid_t)-1 is no user
                uids->insert(uint32_t(id));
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
