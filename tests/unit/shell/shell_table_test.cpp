// The command table: registration order and growth, directory tests,
// listing and lookup with their exact column output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_test_util.h"
#include "vell_cshell.h"

using shelltest::ConsoleCapture;
using shelltest::pad;
using shelltest::TableSnapshot;

namespace
{

// Drives the shell's process-wide command table through registration, path tests, listing and
// lookup, and compares return codes and console output exactly. The fixture's TableSnapshot undoes
// what a test registers, so each fixture test starts from the seven built-in commands. The
// constants below supply the extra entries. Table order matters throughout, since listings and
// lookups print in it.
int noop(int, char **)
{
    return 0;
}

// Static storage matters for these constants: the table keeps the pointer, not a copy, as the
// comparison of items[8] with &kAlpha shows.
const shell_command_t kSecret = {
    "/bin",   "secret", SHELL_HANDLER(noop), SHELL_CMD_PRIVILEGED | SHELL_CMD_ARGS_ONLY,
    "Hidden", nullptr};
// Shares its name with kUsrDup, so the bare word dup fits two commands while /sys/dup fits one.
const shell_command_t kSysDup = {"/sys",  "dup",  SHELL_HANDLER(noop), SHELL_CMD_ARGS_ONLY,
                                 nullptr, nullptr};
const shell_command_t kUsrDup = {"/usr",  "dup",  SHELL_HANDLER(noop), SHELL_CMD_ARGS_ONLY,
                                 nullptr, nullptr};
const shell_command_t kBinLate = {"/bin",  "late", SHELL_HANDLER(noop), SHELL_CMD_ARGS_ONLY,
                                  nullptr, nullptr};
const shell_command_t kAlpha = {"/a",    "first", SHELL_HANDLER(noop), SHELL_CMD_ARGS_ONLY,
                                nullptr, nullptr};
// No command sits in /bin/x itself; that directory exists just because this path runs through it.
const shell_command_t kDeep = {"/bin/x/y",          "deep",  SHELL_HANDLER(noop),
                               SHELL_CMD_ARGS_ONLY, nullptr, nullptr};

std::vector<std::string> table_names()
{
    std::vector<std::string> out;
    for (uint16_t i = 0; i < shell_command_table.count; i++)
        out.push_back(std::string(shell_command_table.items[i]->dir) + "/" +
                      shell_command_table.items[i]->name);
    return out;
}

// The separator follows the last cell too. Listings use 20 columns and no separator, lookups 25
// and a blank, so "smb" takes 20 or 26 characters.
std::string row(std::initializer_list<const char *> cells, size_t width, const char *sep)
{
    std::string out;
    for (const char *c : cells)
        out += pad(c, width) + sep;
    return out;
}

class ShellTable : public ::testing::Test
{
  protected:
    void SetUp() override { shell_ = vell_cshell_alloc("kescfg"); }
    void TearDown() override { vell_cshell_free(shell_); }
    // Built before SetUp() and destroyed after TearDown(), so the shell is freed while the test's
    // table is still in place. The destructor then frees the array the test left, which may have
    // been regrown.
    TableSnapshot snapshot_;
    vell_cshell_t *shell_ = nullptr;
};

TEST_F(ShellTable, BuiltinsAreRegisteredBeforeMainInTableOrder)
{
    EXPECT_EQ(table_names(),
              (std::vector<std::string>{"/bin/help", "/bin/dm", "/bin/dmh", "/bin/dmb", "/bin/sm",
                                        "/bin/smh", "/bin/smb"}));
    EXPECT_EQ(shell_command_table.capacity, 8);
    EXPECT_EQ(shell_command_table.items[7], nullptr);
}

TEST_F(ShellTable, InsertionKeepsDescendingDirectoriesAndRegistrationOrder)
{
    // /usr arrives last yet ends up first, while late goes behind smb because equal directories
    // keep their order of arrival.
    shell_command_add_sorted(&kSysDup);
    shell_command_add_sorted(&kBinLate);
    shell_command_add_sorted(&kAlpha);
    shell_command_add_sorted(&kUsrDup);
    EXPECT_EQ(table_names(),
              (std::vector<std::string>{"/usr/dup", "/sys/dup", "/bin/help", "/bin/dm", "/bin/dmh",
                                        "/bin/dmb", "/bin/sm", "/bin/smh", "/bin/smb", "/bin/late",
                                        "/a/first"}));
}

TEST_F(ShellTable, NinthRegistrationGrowsByEightAndLeavesTheRestNull)
{
    // The eighth entry fills the table without growth; the next one finds count equal to capacity,
    // 8, and raises capacity to 16.
    shell_command_add_sorted(&kBinLate);
    EXPECT_EQ(shell_command_table.count, 8);
    EXPECT_EQ(shell_command_table.capacity, 8);
    shell_command_add_sorted(&kAlpha);
    EXPECT_EQ(shell_command_table.count, 9);
    EXPECT_EQ(shell_command_table.capacity, 16);
    for (int i = 9; i < 16; i++)
        EXPECT_EQ(shell_command_table.items[i], nullptr) << i;
    EXPECT_EQ(shell_command_table.items[8], &kAlpha);
}

TEST_F(ShellTable, ForEachVisitsEveryCommandPrivilegedIncluded)
{
    shell_command_add_sorted(&kSecret);
    std::vector<std::string> seen;
    shell_command_for_each(&seen, [](void *ctx, const shell_command_t *cmd) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(cmd->name);
    });
    EXPECT_EQ(seen,
              (std::vector<std::string>{"help", "dm", "dmh", "dmb", "sm", "smh", "smb", "secret"}));
}

// A table whose count passed its capacity, and one that cannot grow any
// more (the 16-bit capacity would wrap), are broken invariants.
TEST(ShellTableDeathTest, BrokenTableEndsTheProgram)
{
    // EXPECT_EXIT runs the block in a child process, so the damaged count never reaches this one
    // and no snapshot is needed. With a capacity of 8 the count becomes 9. The number in the
    // message tells which check fired.
    EXPECT_EXIT(
        {
            shell_command_table.count = static_cast<uint16_t>(shell_command_table.capacity + 1);
            shell_command_add_sorted(&kAlpha);
        },
        testing::ExitedWithCode(1), "^\\*\\*\\* ASSERT in vell_cshell at 609\n$");
    // A count equal to the capacity passes the first check and asks for growth; 0xfff8 + 8 is
    // 0x10000, which would be 0 in 16 bits.
    EXPECT_EXIT(
        {
            shell_command_table.count = 0xfff8;
            shell_command_table.capacity = 0xfff8;
            shell_command_add_sorted(&kAlpha);
        },
        testing::ExitedWithCode(1), "^\\*\\*\\* ASSERT in vell_cshell at 621\n$");
}

TEST(ShellPath, ContainsAndIsDir)
{
    // A prefix counts when it ends at a path component: /bin holds /bin/x but not /binx. A
    // trailing slash on the directory is accepted.
    struct Case {
        const char *dir;
        const char *path;
        int contains;
    } cases[] = {
        {"/", "/bin", 1},     {"/bin", "/bin", 1}, {"/bin", "/bin/x", 1},  {"/bi", "/bin", 0},
        {"/bi", "/bin/x", 0}, {"/bin", "/bi", 0},  {"/bin/", "/bin/x", 1}, {"/bin", "/binx", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shell_path_contains(c.dir, c.path), c.contains) << c.dir << " " << c.path;

    // Answered from the built-in table, where / and /bin have commands at or below them. A
    // trailing slash is refused here, unlike in shell_path_contains().
    struct Dir {
        const char *path;
        int isdir;
    } dirs[] = {{"/", 1}, {"/bin", 1}, {"/b", 0}, {"/bin/", 0}, {"bin", 0}, {"/usr", 0}};
    for (const Dir &d : dirs)
        EXPECT_EQ(shell_command_isdir(d.path), d.isdir) << d.path;
}

TEST_F(ShellTable, EmptyTableHasNoDirectories)
{
    // Dropping the count hides the entries without freeing them, and the snapshot restores it.
    // Even the root needs a command below it.
    shell_command_table.count = 0;
    EXPECT_EQ(shell_command_isdir("/"), 0);
}

TEST_F(ShellTable, ListingColumns)
{
    // Three cells fill a row, so seven names give rows of 3, 3 and 1. Directories carry a star,
    // and a path that is no directory prints nothing.
    struct Case {
        const char *path;
        std::string out;
    } cases[] = {
        {"/", pad("bin*", 20) + "\n"},
        {"/bin", row({"help", "dm", "dmh"}, 20, "") + "\n" + row({"dmb", "sm", "smh"}, 20, "") +
                     "\n" + row({"smb"}, 20, "") + "\n"},
        {"/bin/", ""},
        {"bin", ""},
        {"", ""},
        {"/usr", ""},
    };
    ConsoleCapture cap;
    for (const Case &c : cases) {
        shell_command_ls(c.path);
        EXPECT_EQ(cap.take(), c.out) << "path '" << c.path << "'";
    }
}

TEST_F(ShellTable, ListingShowsSubdirectoriesAndPrivilegedCommands)
{
    // /bin/x/y sorts above /bin, so x* comes before help although it was registered later. The
    // nine cells fill three rows exactly, with no empty row after them.
    shell_command_add_sorted(&kDeep);
    shell_command_add_sorted(&kSecret);
    ConsoleCapture cap;
    shell_command_ls("/bin");
    EXPECT_EQ(cap.take(), row({"x*", "help", "dm"}, 20, "") + "\n" +
                              row({"dmh", "dmb", "sm"}, 20, "") + "\n" +
                              row({"smh", "smb", "secret"}, 20, "") + "\n");
    shell_command_ls("/bin/x");
    EXPECT_EQ(cap.take(), pad("y*", 20) + "\n");
}

TEST_F(ShellTable, ListingLookup)
{
    // Several candidates are printed and path grows to their common start: d gives dm, /b gives
    // /bin/. A single candidate prints nothing and fills match. Text with a leading slash is
    // compared with full paths.
    struct Case {
        const char *text;
        int rc;
        std::string out;
        const char *path;
        const char *match; // name of the unique match, or null
    } cases[] = {
        {"d", 1, "\n" + row({"dm", "dmh", "dmb"}, 25, " ") + "\n", "dm", nullptr},
        {"he", 1, "", "help", "help"},
        {"/b", 1,
         "\n" + row({"/bin/help", "/bin/dm", "/bin/dmh"}, 25, " ") + "\n" +
             row({"/bin/dmb", "/bin/sm", "/bin/smh"}, 25, " ") + "\n" + row({"/bin/smb"}, 25, " ") +
             "\n",
         "/bin/", nullptr},
        {"s", 1, "\n" + row({"sm", "smh", "smb"}, 25, " ") + "\n", "sm", nullptr},
        {"dmh", 1, "", "dmh", "dmh"},
        {"x", 0, "", "untouched", nullptr},
        {"/bin/smb", 1, "", "/bin/smb", "smb"},
    };
    ConsoleCapture cap;
    for (const Case &c : cases) {
        shell_lookup_t res;
        // Preset values make side effects visible: a failed lookup must leave path alone but still
        // clear match.
        vell_strlcpy(res.path, "untouched", sizeof(res.path));
        res.match = &kAlpha;
        EXPECT_EQ(vell_cshell_fslookup(shell_, c.text, 0, &res), c.rc) << c.text;
        EXPECT_EQ(cap.take(), c.out) << c.text;
        EXPECT_STREQ(res.path, c.path) << c.text;
        if (c.match) {
            ASSERT_NE(res.match, nullptr) << c.text;
            EXPECT_STREQ(res.match->name, c.match);
        } else {
            EXPECT_EQ(res.match, nullptr) << c.text;
        }
    }
}

TEST_F(ShellTable, ExactQuietLookup)
{
    shell_command_add_sorted(&kSysDup);
    shell_command_add_sorted(&kUsrDup);
    // Exact lookup refuses the prefix hel. For dup it returns 1 with a null match, since two
    // directories have that name, so a caller has to check match before using it.
    struct Case {
        const char *text;
        int rc;
        const char *match;
    } cases[] = {
        {"help", 1, "help"},      {"/bin/help", 1, "help"}, {"hel", 0, nullptr},
        {"bin/help", 0, nullptr}, {"//help", 0, nullptr},   {"dup", 1, nullptr},
        {"/sys/dup", 1, "dup"},
    };
    ConsoleCapture cap;
    for (const Case &c : cases) {
        shell_lookup_t res{};
        EXPECT_EQ(
            vell_cshell_fslookup(shell_, c.text, SHELL_LOOKUP_EXACT | SHELL_LOOKUP_QUIET, &res),
            c.rc)
            << c.text;
        if (c.match)
            ASSERT_NE(res.match, nullptr) << c.text;
        else
            EXPECT_EQ(res.match, nullptr) << c.text;
    }
    EXPECT_EQ(cap.text(), "");
}

TEST_F(ShellTable, PrivilegedCommandsExistOnlyAtLevelOne)
{
    shell_command_add_sorted(&kSecret);
    ConsoleCapture cap;
    // Level 1 is no minimum: 2 and 255 are refused just like 0.
    for (unsigned level : {0u, 2u, 255u}) {
        vell_cshell_set_auth_level(shell_, level);
        shell_lookup_t res{};
        EXPECT_EQ(
            vell_cshell_fslookup(shell_, "secret", SHELL_LOOKUP_EXACT | SHELL_LOOKUP_QUIET, &res),
            0)
            << level;
        EXPECT_EQ(vell_cshell_authorized(shell_, &kSecret), 0);
        // Not offered and not counted: "s" still completes to "sm".
        EXPECT_EQ(vell_cshell_fslookup(shell_, "s", 0, &res), 1);
        EXPECT_STREQ(res.path, "sm");
        EXPECT_EQ(cap.take(), "\n" + row({"sm", "smh", "smb"}, 25, " ") + "\n");
    }
    vell_cshell_set_auth_level(shell_, 1);
    shell_lookup_t res{};
    EXPECT_EQ(vell_cshell_fslookup(shell_, "secret", SHELL_LOOKUP_EXACT | SHELL_LOOKUP_QUIET, &res),
              1);
    EXPECT_EQ(res.match, &kSecret);
    // With secret among the candidates the common start shrinks from sm to s, and the fourth cell
    // opens a second row.
    EXPECT_EQ(vell_cshell_fslookup(shell_, "s", 0, &res), 1);
    EXPECT_STREQ(res.path, "s");
    EXPECT_EQ(cap.take(),
              "\n" + row({"sm", "smh", "smb"}, 25, " ") + "\n" + row({"secret"}, 25, " ") + "\n");
}

} // namespace
