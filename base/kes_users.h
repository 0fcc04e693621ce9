// Lists of users in deployment settings ("farcall,65534 web"): user names
// or user ids, apart by commas or blanks (spaces, tabs).
#ifndef KES_USERS_H
#define KES_USERS_H

#include <stdint.h>

#include <set>
#include <string>
#include <string_view>

namespace kes
{

// Adds the user id of each word of text to *uids; a name is looked up in
// the user database (getpwnam), a word of digits is an id as it is. False
// at the first word that is neither (a name no user has, an id beyond 32
// bits): *bad is that word and *uids holds the words before it. An empty
// text adds nothing and is true.
bool parse_users(const char *text, std::set<uint32_t> *uids, std::string *bad);

// A user or group id written in decimal: digits only, at most ten, and
// never 0xFFFFFFFF, which the system keeps for "no id". False (and *id
// untouched) for anything else.
bool parse_id(std::string_view text, uint32_t *id);

} // namespace kes

#endif
