// Shell instances: splitting, running lines, result codes, help, directories,
// prompts, completion and feeding bytes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "shell_builtins.h"
#include "shell_test_util.h"
#include "vell_cshell.h"

using shelltest::ConsoleCapture;
using shelltest::help_line;
using shelltest::pad;
using shelltest::TableSnapshot;

namespace
{

std::vector<std::string> g_words;
void *g_data = nullptr;
vell_cshell_t *g_shell = nullptr;

int record_words(int count, char **words)
{
    g_words.assign(words, words + count);
    return 0;
}
int return_code(int count, char **words)
{
    return count > 1 ? atoi(words[1]) : 0;
}
int with_shell(vell_cshell_t *shell, int, char **)
{
    g_shell = shell;
    return 5;
}
int with_data(void *data, int, char **)
{
    g_data = data;
    return 6;
}
int say(int, char **)
{
    vell_printf("secret ran\n");
    return 0;
}

const shell_command_t kTestCommands[] = {
    {"/bin", "echo", SHELL_HANDLER(record_words), SHELL_CMD_ARGS_ONLY, "Record the words", nullptr},
    {"/bin", "rc", SHELL_HANDLER(return_code), SHELL_CMD_ARGS_ONLY, "Return a code\n", ""},
    {"/bin", "both", SHELL_HANDLER(record_words),
     SHELL_CMD_ARGS_ONLY | SHELL_CMD_WITH_SHELL | SHELL_CMD_CPPSHELL_DATA, nullptr, "x\n"},
    {"/bin", "withsh", SHELL_HANDLER(with_shell), SHELL_CMD_WITH_SHELL | SHELL_CMD_CPPSHELL_DATA,
     "", nullptr},
    {"/bin", "data", SHELL_HANDLER(with_data), SHELL_CMD_CPPSHELL_DATA, nullptr, nullptr},
    {"/bin", "nohandler", nullptr, SHELL_CMD_ARGS_ONLY, nullptr, nullptr},
    {"/bin", "noconv", SHELL_HANDLER(record_words), 0, nullptr, nullptr},
    {"/bin", "secret", SHELL_HANDLER(say), SHELL_CMD_PRIVILEGED | SHELL_CMD_ARGS_ONLY, nullptr,
     nullptr},
    {"/sys", "dup", SHELL_HANDLER(return_code), SHELL_CMD_ARGS_ONLY, nullptr, nullptr},
    {"/usr", "dup", SHELL_HANDLER(record_words), SHELL_CMD_ARGS_ONLY, nullptr, nullptr},
};

const std::string kHelpOfHelp =
    help_line("help", "Show help for commands") + "help <command name>\n";
const std::string kHelpOfDm =
    help_line("dm", "Display memory (32 bit)") + "No syntax description\n";

// What "help" prints with the built-in table.
std::string seven_lines()
{
    const char *rows[][2] = {{"help", "Show help for commands"}, {"dm", "Display memory (32 bit)"},
                             {"dmh", "Display Memory (16 bit)"}, {"dmb", "Display Memory (8 bit)"},
                             {"sm", "Set memory (32 bit)"},      {"smh", "Set memory (16 bit)"},
                             {"smb", "Set memory (8 bit)"}};
    std::string out;
    for (auto &r : rows)
        out += help_line(r[0], r[1]);
    return out;
}

class ShellRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        shell_ = vell_cshell_alloc("kescfg");
        ASSERT_NE(shell_, nullptr);
        g_words.clear();
    }
    void TearDown() override { vell_cshell_free(shell_); }
    void add_test_commands()
    {
        for (const shell_command_t &cmd : kTestCommands)
            shell_command_add_sorted(&cmd);
    }
    std::string prompt()
    {
        vell_cshell_prompt(shell_);
        return cap_.take();
    }
    TableSnapshot snapshot_;
    vell_cshell_t *shell_ = nullptr;
    ConsoleCapture cap_;
};

TEST(ShellSplit, BlanksTabsAndWordLimit)
{
    struct Case {
        std::string text;
        int max;
        std::vector<std::string> words;
    } cases[] = {
        {"", 32, {}},
        {" \t  \t", 32, {}},
        {"  help   dm", 32, {"help", "dm"}},
        {"a\tb \t c", 32, {"a", "b", "c"}},
        {"a b c d", 2, {"a", "b c d"}},
        {"a b  ", 2, {"a", "b  "}},
        {"\"x y\"", 32, {"\"x", "y\""}},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        char *words[32];
        int n = sh_strsplit(&text[0], words, c.max);
        EXPECT_EQ(std::vector<std::string>(words, words + n), c.words) << "'" << c.text << "'";
    }
}

TEST_F(ShellRun, BuiltinLines)
{
    const std::string seven = seven_lines();

    struct Case {
        const char *line;
        int rc;
        std::string out;
        int status;
    } cases[] = {
        {"help", 0, seven, 0},
        {"  help   dm", 0, kHelpOfDm, 0},
        {"help\tdm", 0, kHelpOfDm, 0},
        {"help help", 0, kHelpOfHelp, 0},
        {"help a b", 0, kHelpOfHelp, CSHELL_RC_USAGE},
        {"help nosuch", 0, "nosuch: command not found\n", 0},
        {"help /bin/dm", 0,
         help_line("/bin/dm", "Display memory (32 bit)") + "No syntax description\n", 0},
        {"nosuch", -1, "nosuch: command not found\n", -1},
        {"exits", -1, "exits: command not found\n", -1},
        {"/bin/help dm", 0, kHelpOfDm, 0},
        {"bin/help", -1, "bin/help: command not found\n", -1},
        {"dm", 0, "Display memory:\n dm[bh] addr [cnt]\n", 0},
        {"sm 1000", -1, "Set memory:\n sm[bh] addr data1 [data2 [...]]\n", -1},
        {"smb", -1, "Set memory:\n sm[bh] addr data1 [data2 [...]]\n", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vell_cshell_run_command_line(shell_, c.line), c.rc) << c.line;
        EXPECT_EQ(cap_.take(), c.out) << c.line;
        EXPECT_EQ(vell_cshell_get_exit_status(shell_), c.status) << c.line;
    }
}

TEST_F(ShellRun, ExitAndBlankLinesLeaveTheStatusAlone)
{
    vell_cshell_run_command_line(shell_, "nosuch");
    cap_.take();
    for (const char *line : {"exit", "exit now", "  exit", "", " \t \t "}) {
        int expect = std::string(line).find("exit") != std::string::npos ? CSHELL_RC_EXIT : 0;
        EXPECT_EQ(vell_cshell_run_command_line(shell_, line), expect) << "'" << line << "'";
        EXPECT_EQ(vell_cshell_get_exit_status(shell_), -1) << "'" << line << "'";
    }
    EXPECT_EQ(cap_.take(), "");
}

TEST_F(ShellRun, ResultCodesOfHandlers)
{
    add_test_commands();
    struct Case {
        const char *line;
        int rc;
        std::string out;
        int status;
    } cases[] = {
        {"rc 4", CSHELL_RC_ERROR, "ERROR\n", CSHELL_RC_ERROR},
        {"rc 3", 0, help_line("rc", "Return a code") + "rc \n", CSHELL_RC_USAGE},
        {"rc 2", CSHELL_RC_EXIT, "", CSHELL_RC_EXIT},
        {"rc 7", 7, "", 7},
        {"rc -9", -9, "", -9},
        {"nohandler", -1, "", -1},
        {"noconv", -1, "", -1},
        {"withsh", 5, "", 5},
        {"data", 6, "", 6},
        {"help both", 0, help_line("both", "no description") + "both x\n", 0},
        {"help withsh", 0, help_line("withsh", "") + "No syntax description\n", 0},
        {"dup", -1, "dup: multiple matches\n/usr/dup\n/sys/dup\n", -1},
        {"/sys/dup 8", 8, "", 8},
    };
    int marker = 0;
    vell_cshell_store_cppshell_data(shell_, &marker);
    for (const Case &c : cases) {
        EXPECT_EQ(vell_cshell_run_command_line(shell_, c.line), c.rc) << c.line;
        EXPECT_EQ(cap_.take(), c.out) << c.line;
        EXPECT_EQ(vell_cshell_get_exit_status(shell_), c.status) << c.line;
    }
    EXPECT_EQ(g_shell, shell_);
    EXPECT_EQ(g_data, &marker);
}

TEST_F(ShellRun, HandlersReceiveTheSplitWords)
{
    add_test_commands();
    vell_cshell_run_command_line(shell_, "  echo   a\tb  ");
    EXPECT_EQ(g_words, (std::vector<std::string>{"echo", "a", "b"}));

    // ARGS_ONLY wins over the other conventions.
    vell_cshell_run_command_line(shell_, "both 1");
    EXPECT_EQ(g_words, (std::vector<std::string>{"both", "1"}));

    // The 32nd word keeps the rest of the line.
    std::string line = "echo";
    for (int i = 1; i < 40; i++)
        line += " " + std::to_string(i % 10);
    vell_cshell_run_command_line(shell_, line.c_str());
    ASSERT_EQ(g_words.size(), 32u);
    EXPECT_EQ(g_words[30], "0");
    EXPECT_EQ(g_words[31], "1 2 3 4 5 6 7 8 9");

    // A line beyond 127 characters is cut there.
    std::string longline = "echo " + std::string(200, 'x');
    vell_cshell_run_command_line(shell_, longline.c_str());
    ASSERT_EQ(g_words.size(), 2u);
    EXPECT_EQ(g_words[1], std::string(127 - 5, 'x'));
}

TEST_F(ShellRun, PrivilegedCommandFollowsTheLevel)
{
    add_test_commands();
    vell_cshell_set_auth_level(shell_, 0);
    EXPECT_EQ(vell_cshell_run_command_line(shell_, "secret"), -1);
    EXPECT_EQ(cap_.take(), "secret: command not found\n");
    EXPECT_EQ(vell_cshell_run_command_line(shell_, "help secret"), 0);
    EXPECT_EQ(cap_.take(), "secret: command not found\n");
    vell_cshell_run_command_line(shell_, "help");
    EXPECT_EQ(cap_.take().find("secret"), std::string::npos);

    vell_cshell_set_auth_level(shell_, 0x101); // low 8 bits: 1
    EXPECT_EQ(vell_cshell_get_auth_level(shell_), 1);
    EXPECT_EQ(vell_cshell_run_command_line(shell_, "secret"), 0);
    EXPECT_EQ(cap_.take(), "secret ran\n");
    vell_cshell_run_command_line(shell_, "help");
    EXPECT_NE(cap_.take().find(help_line("secret", "no description")), std::string::npos);
}

TEST_F(ShellRun, DirectoriesAndPrompt)
{
    add_test_commands();
    EXPECT_EQ(prompt(), "kescfg:/$ ");
    EXPECT_STREQ(shell_->prompt, "kescfg:/$ ");

    struct Case {
        std::string path;
        int rc;
        const char *cwd;
    } cases[] = {
        {"bin", 0, "/bin"},
        {"..", 0, "/"},
        {"/usr", 0, "/usr"},
        {"..", 0, "/"},
        {"/nowhere", 0, "/"},
        {".", 0, "/"},
        {"/bin", 0, "/bin"},
        {".", 0, "/bin"},
        {"../usr", 0, "/bin"},
        {"/", 0, "/"},
        {"./bin", 0, "/"},
        {"", 0, "/"},
        {std::string(129, 'a'), -1, "/"},
        {"/" + std::string(127, 'b'), 0, "/"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vell_cshell_chdir(shell_, c.path.c_str()), c.rc) << c.path;
        EXPECT_STREQ(vell_cshell_pwd(shell_), c.cwd) << c.path;
    }
    vell_cshell_chdir(shell_, "bin");
    EXPECT_EQ(prompt(), "kescfg:/bin$ ");

    // In a directory, its commands are found before the other directories'.
    vell_cshell_chdir(shell_, "/usr");
    g_words.clear();
    EXPECT_EQ(vell_cshell_run_command_line(shell_, "dup z"), 0);
    EXPECT_EQ(g_words, (std::vector<std::string>{"dup", "z"}));
    EXPECT_EQ(vell_cshell_run_command_line(shell_, "help dm"), 0);
    EXPECT_EQ(cap_.take(), kHelpOfDm);

    // The prompt is cut to 31 characters; the format is the caller's.
    vell_cshell_set_name(shell_, "a-rather-long-shell-name-of-more-than-31");
    EXPECT_STREQ(vell_cshell_get_name(shell_), "a-rather-long-shell-name-of-mor");
    EXPECT_EQ(prompt(), "a-rather-long-shell-name-of-mor");
    vell_cshell_set_name(shell_, "k");
    vell_cshell_set_prompt_fmt(shell_, "[%s %s] ");
    EXPECT_EQ(prompt(), "[k /usr] ");
}

TEST_F(ShellRun, Completion)
{
    struct Case {
        const char *line;
        int rc;
        const char *after;
        std::string out;
    } cases[] = {
        {"he", VELL_READLINE_COMPLETE_UNIQUE, "help", ""},
        {"d", VELL_READLINE_COMPLETE_PREFIX, "dm",
         "\n" + pad("dm", 25) + " " + pad("dmh", 25) + " " + pad("dmb", 25) + " \n"},
        {"x", VELL_READLINE_COMPLETE_NONE, "x", ""},
        {"help dmb", VELL_READLINE_COMPLETE_UNIQUE, "help dmb", ""},
        {"help  sm", VELL_READLINE_COMPLETE_PREFIX, "help  sm",
         "\n" + pad("sm", 25) + " " + pad("smh", 25) + " " + pad("smb", 25) + " \n"},
        {"help\the", VELL_READLINE_COMPLETE_NONE, "help\the", ""},
        {"/bin/s", VELL_READLINE_COMPLETE_PREFIX, "/bin/sm",
         "\n" + pad("/bin/sm", 25) + " " + pad("/bin/smh", 25) + " " + pad("/bin/smb", 25) + " \n"},
    };
    for (const Case &c : cases) {
        char line[CSHELL_LINE_SIZE];
        vell_strlcpy(line, c.line, sizeof(line));
        EXPECT_EQ(vell_cshell_complete(shell_, line), c.rc) << c.line;
        EXPECT_STREQ(line, c.after) << c.line;
        EXPECT_EQ(cap_.take(), c.out) << c.line;
    }
    // The completed line stays within 127 characters.
    char line[CSHELL_LINE_SIZE];
    std::string full = std::string(123, 'a') + " he";
    vell_strlcpy(line, full.c_str(), sizeof(line));
    EXPECT_EQ(vell_cshell_complete(shell_, line), VELL_READLINE_COMPLETE_UNIQUE);
    EXPECT_EQ(std::string(line), std::string(123, 'a') + " hel");
}

TEST_F(ShellRun, FeedingBytes)
{
    struct Case {
        std::string bytes;
        int rc;
        std::string out;
    } cases[] = {
        {"help dm\r", 0, "help dm\n" + kHelpOfDm + "kescfg:/$ "},
        {"\r", 0, "\nkescfg:/$ "},
        {"  \r", 0, "  \nkescfg:/$ "},
        {"exit\rhelp\r", CSHELL_RC_EXIT, "exit\n"},
        {"exit now\r", CSHELL_RC_EXIT, "exit now\n"},
        {"\x04help\r", CSHELL_RC_EXIT, ""},
        {"he\t\r", 0, "help \n" + seven_lines() + "kescfg:/$ "},
        {"d\t\r", 0,
         "d\n" + pad("dm", 25) + " " + pad("dmh", 25) + " " + pad("dmb", 25) + " \nkescfg:/$ dm\n" +
             "Display memory:\n dm[bh] addr [cnt]\n" + "kescfg:/$ "},
    };
    for (const Case &c : cases) {
        vell_cshell_t *sh = vell_cshell_alloc("kescfg");
        vell_cshell_prompt(sh);
        EXPECT_EQ(cap_.take(), "kescfg:/$ ");
        EXPECT_EQ(vell_cshell_process_buf(sh, c.bytes.data(), c.bytes.size()), c.rc) << c.bytes;
        EXPECT_EQ(cap_.take(), c.out) << c.bytes;
        vell_cshell_free(sh);
    }
}

TEST_F(ShellRun, DefaultsAndSetters)
{
    EXPECT_EQ(vell_cshell_get_auth_level(shell_), 1);
    EXPECT_STREQ(vell_cshell_pwd(shell_), "/");
    EXPECT_STREQ(vell_cshell_get_name(shell_), "kescfg");
    EXPECT_STREQ(shell_->prompt, "");
    EXPECT_EQ(shell_->cppshell_data, nullptr);
    EXPECT_EQ(vell_cshell_is_interrupt(shell_), 0);
    ASSERT_NE(shell_->readline, nullptr);
    EXPECT_EQ(shell_->readline->history->count, 16u);
    EXPECT_EQ(shell_->readline->history->size, 128u);
}

} // namespace
