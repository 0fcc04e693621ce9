// Lists of users in deployment settings, against this system's user
// database (root, daemon and nobody exist on every test machine).
#include "kes_users.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{

TEST(Users, NamesAndIdsApartByCommasOrBlanks)
{
    struct Row {
        const char *text;
        std::set<uint32_t> uids;
    } rows[] = {
        {nullptr, {}},
        {"", {}},
        {" ,\t", {}},
        {"root", {0}},
        {"daemon,65534", {1, 65534}},
        {" nobody ,\troot  7 ", {0, 7, 65534}},
        {"4294967294", {4294967294u}},
    };
    for (const Row &row : rows) {
        std::set<uint32_t> uids;
        std::string bad;
        EXPECT_TRUE(kes::parse_users(row.text, &uids, &bad)) << row.text << ": " << bad;
        EXPECT_EQ(uids, row.uids) << (row.text ? row.text : "(null)");
    }
}

// A word that is no user stops the list there: a typing error must never
// pass for a shorter list.
TEST(Users, AWordThatIsNoUserIsNamed)
{
    struct Row {
        const char *text;
        const char *bad;
        std::set<uint32_t> before;
    } rows[] = {
        {"root,nosuchuser,daemon", "nosuchuser", {0}},
        {"4294967295", "4294967295", {}}, // (uid_t)-1 is no user
        {"99999999999999999999", "99999999999999999999", {}},
        {"12x", "12x", {}},
        {"-1", "-1", {}},
    };
    for (const Row &row : rows) {
        std::set<uint32_t> uids;
        std::string bad;
        EXPECT_FALSE(kes::parse_users(row.text, &uids, &bad)) << row.text;
        EXPECT_EQ(bad, row.bad) << row.text;
        EXPECT_EQ(uids, row.before) << row.text;
    }
}

} // namespace
