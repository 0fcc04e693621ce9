// The HTTP database's answers that need no exchange, its statistics line and
// the address form of record paths.
#include "config_database.h"
#include "config_proto.h"
#include "console_capture.h"
#include "vell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace
{

// Nothing listens on port 1 of the loopback: an exchange that is tried
// fails with -2, so -4, -6 and -1 show that none was tried.
const char kNowhere[] = "http://127.0.0.1:1/setting/";

std::string console_of(const std::function<void()> &fn)
{
    testsupport::ConsoleCapture out;
    fn();
    return out.take();
}

int readm_calls = 0;
void count_readm(void *, const char *, unsigned, const char *, const void *, unsigned)
{
    ++readm_calls;
}

TEST(HttpDatabase, TrivialOperations)
{
    DovraConfigDatabase db("kescfg", kNowhere);
    EXPECT_STREQ(db.getName(), "kescfg");
    EXPECT_STREQ(db.baseUrl(), kNowhere);

    // Listing and pattern deletes ask the service, which is not there; an
    // absent pattern asks nothing.
    readm_calls = 0;
    EXPECT_EQ(db.readm("a*", count_readm, nullptr), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(db.readm(nullptr, count_readm, nullptr), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(readm_calls, 0);
    EXPECT_EQ(db.delm("a*"), KES_CONFIG_ERR_NO_DATABASE);
    unsigned status = 0xdeadbeef;
    EXPECT_EQ(db.status("a", &status), KES_CONFIG_OK);
    EXPECT_EQ(status, 0xdeadbeefu);
    EXPECT_EQ(db.readDbFile(), 0);
    db.sync();
    db.factoryReset();
    db.removeDeleted();
    db.sendChangeNotifications(nullptr);
    db.setClean();
    EXPECT_EQ(console_of([&] { db.printStatistics(); }),
              "            kescfg:        0        0 bytes        0 bytes\n");
}

TEST(HttpDatabase, WritesRefusedBeforeAnyExchange)
{
    DovraConfigDatabase db("kescfg", kNowhere);
    const int32_t number = 5;
    EXPECT_EQ(db.write("a", "xy", 2, KES_CONFIG_TYPE_BLOB), KES_CONFIG_ERR_TYPE);
    EXPECT_EQ(db.write("a", "xy", 2, 7), KES_CONFIG_ERR_TYPE);
    // An int is four value bytes; a shorter value is not read past its end.
    EXPECT_EQ(db.write("a", &number, 2, KES_CONFIG_TYPE_INT), KES_CONFIG_ERR_TYPE);
    // A name that is only the database name has no setting.
    char buf[8];
    unsigned len = 0, type = KES_CONFIG_TYPE_STRING;
    EXPECT_EQ(db.write(nullptr, "x", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(db.read(nullptr, buf, sizeof buf, &len, &type), KES_CONFIG_ERR_NO_DATABASE);

    db.shutdown();
    for (unsigned t : {0u, 1u, 2u, 3u})
        EXPECT_EQ(db.write("a", &number, 4, t), KES_CONFIG_ERR_READ_ONLY) << "type " << t;
    EXPECT_EQ(db.delm("a.*"), KES_CONFIG_ERR_READ_ONLY);
    // Reads still go out (and fail here, nothing listening).
    EXPECT_EQ(db.read("a", buf, sizeof buf, &len, &type), KES_CONFIG_ERR_NO_DATABASE);
    EXPECT_EQ(console_of([&] { db.printStatistics(); }),
              "            kescfg:        0        0 bytes        0 bytes\n");
}

TEST(HttpDatabase, DefaultBaseAddressIsTheDeploymentSetting)
{
    unsetenv(CONFIG_SETTINGS_URL_ENV);
    EXPECT_STREQ(DovraConfigDatabase("kescfg").baseUrl(), CONFIG_SETTINGS_URL_DEFAULT);
    setenv(CONFIG_SETTINGS_URL_ENV, "http://127.0.0.1:9999/s/", 1);
    EXPECT_STREQ(DovraConfigDatabase("kescfg").baseUrl(), "http://127.0.0.1:9999/s/");
    unsetenv(CONFIG_SETTINGS_URL_ENV);
}

struct EncodeCase {
    const char *path;
    const char *address;
};

const EncodeCase kEncodings[] = {
    {"a.b.c", "a/b/c"},
    {"net.mode", "net/mode"},
    {"AZaz09-_~", "AZaz09-_~"},
    {"", ""},
    {"a..b", "a//b"},
    {"a b", "a%20b"},
    {"x?y=1", "x%3Fy%3D1"},
    {"frag#1", "frag%231"},
    {"@evil.com", "%40evil/com"},
    {"a/b", "a%2Fb"},
    {"../etc", "//%2Fetc"},
    {"100%", "100%25"},
    {"%2e%2e", "%252e%252e"},
    {"http://x", "http%3A%2F%2Fx"},
    {"\xc3\xa9\x7f\x01", "%C3%A9%7F%01"},
    {"a\\b+c&d;e", "a%5Cb%2Bc%26d%3Be"},
};

TEST(HttpDatabase, RecordPathAddressForm)
{
    for (const EncodeCase &c : kEncodings) {
        SCOPED_TRACE(c.path);
        size_t n = config_database_path_encode(c.path, nullptr, 0);
        EXPECT_EQ(n, std::strlen(c.address));
        std::string out(n + 1, '#');
        EXPECT_EQ(config_database_path_encode(c.path, &out[0], out.size()), n);
        EXPECT_STREQ(out.c_str(), c.address);
        // A destination one byte short is not written at all.
        std::string shortDst(n, '#');
        config_database_path_encode(c.path, &shortDst[0], shortDst.size());
        EXPECT_EQ(shortDst, std::string(n, '#'));
    }
}

// Which record paths and patterns have one spelling: as a name (read,
// write) and as a pattern (readm, delm).
struct SpellingCase {
    const char *text;
    bool name;
    bool pattern;
};

const SpellingCase kSpellings[] = {
    {"a", true, true},
    {"net.mode", true, true},
    {"odd.sp ace", true, true},
    {"per%2Fcent", true, true}, // '%' is sent encoded: no '/' at the service
    {"\xc3\xbc.x", true, true},
    {"a*b", true, true},
    {"", false, false},
    {"a..b", false, false},
    {".a", false, false},
    {"a.", false, false},
    {".", false, false},
    {"..", false, false},
    {"a/b", false, false},
    {"/a", false, false},
    {"a./b", false, false},
    {"a\tb", false, false},
    {"a.\x01", false, false},
    {"a\nb", false, false},
    {"a\x7f", false, false},
    {"a\x1b[2J", false, false},
    // Patterns: every setting, a subtree, a begun component.
    {"*", true, true},
    {".*", false, true},
    {"net.*", true, true},
    {"net.w*", true, true},
    {"a*b*", true, true},
    {"..*", false, false},
    {"a..*", false, false},
    {".net.*", false, false},
    {"net..w*", false, false},
    {"net/*", false, false},
    {"net.\x01*", false, false},
};

TEST(HttpDatabase, RecordPathsOfOneSpelling)
{
    for (const SpellingCase &c : kSpellings) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(config_database_path_single(c.text), c.name);
        EXPECT_EQ(config_database_pattern_single(c.text), c.pattern);
    }
    EXPECT_FALSE(config_database_path_single(nullptr));
    EXPECT_FALSE(config_database_pattern_single(nullptr));
}

// A path of another spelling is refused by every operation, before any
// exchange: the service is one that would answer at once.
TEST(HttpDatabase, OtherSpellingsRefusedBeforeAnyExchange)
{
    DovraConfigDatabase db("kescfg", kNowhere);
    char buf[8];
    unsigned len = 0, type = KES_CONFIG_TYPE_STRING;
    for (const char *path : {"a..b", "a/b", "a.\n", "a."}) {
        SCOPED_TRACE(testing::PrintToString(std::string(path)));
        EXPECT_EQ(db.read(path, buf, sizeof buf, &len, &type), KES_CONFIG_ERR_BAD_NAME);
        EXPECT_EQ(db.write(path, "x", 1, KES_CONFIG_TYPE_STRING), KES_CONFIG_ERR_BAD_NAME);
        EXPECT_EQ(db.write(path, nullptr, 0, KES_CONFIG_TYPE_ZERO), KES_CONFIG_ERR_BAD_NAME);
        ConfigReadItem items[2] = {{path, buf, sizeof buf, 0, KES_CONFIG_TYPE_STRING, 1},
                                   {"ok", buf, sizeof buf, 0, KES_CONFIG_TYPE_STRING, 1}};
        db.readMany(items, 2);
        EXPECT_EQ(items[0].result, KES_CONFIG_ERR_BAD_NAME);
        EXPECT_EQ(items[1].result, KES_CONFIG_ERR_NO_DATABASE); // tried: nothing listens
        std::string pattern = std::string(path) + ".*";
        EXPECT_EQ(db.readm(pattern.c_str(), count_readm, nullptr), KES_CONFIG_ERR_BAD_NAME);
        EXPECT_EQ(db.delm(pattern.c_str()), KES_CONFIG_ERR_BAD_NAME);
    }
}

} // namespace
