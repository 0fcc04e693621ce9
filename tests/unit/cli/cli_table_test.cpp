// The table of commands against the two lists that cannot be made from it
// in the build: the bash completion and the manual page. Each names every
// command of the table and no other; the completion offers setting names
// for the commands whose table row says so and "factory" after reset.
#include "kes_cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> table_words()
{
    std::vector<std::string> words;
    for (unsigned i = 0; const cli_command_row_t *row = cli_command_row(i); i++)
        if (row->kind != CLI_ROW_HELP) words.push_back(row->word);
    return words;
}

std::set<std::string> words_completing(int kind)
{
    std::set<std::string> words;
    for (unsigned i = 0; const cli_command_row_t *row = cli_command_row(i); i++)
        if (row->kind != CLI_ROW_HELP && row->complete == kind) words.insert(row->word);
    return words;
}

std::vector<std::string> split(const std::string &text, const std::regex &separator)
{
    std::vector<std::string> out;
    for (std::sregex_token_iterator it(text.begin(), text.end(), separator, -1), end; it != end;
         ++it)
        if (!it->str().empty()) out.push_back(*it);
    return out;
}

TEST(CliTable, BashCompletionOffersTheTableCommands)
{
    std::string script = testsupport::read_file(KES_SOURCE_DIR "/deploy/completion/kescfg_cli");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m, std::regex("local commands=\"([^\"]*)\"")));
    EXPECT_EQ(split(m[1], std::regex(" +")), table_words());

    // The case arms: "word | word ...)" lines, and what each offers.
    std::set<std::string> settings;
    std::set<std::string> factory;
    std::istringstream lines(script);
    std::string line;
    std::optional<std::set<std::string>> arm;
    const std::regex arm_line("^ *([a-z]+( \\| [a-z]+)*)\\)$");
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, arm_line)) {
            std::vector<std::string> words = split(m[1], std::regex(" \\| "));
            arm.emplace(words.begin(), words.end());
            continue;
        }
        if (!arm) continue;
        if (line.find("_kescfg_cli_settings") != std::string::npos)
            settings.insert(arm->begin(), arm->end());
        if (line.find("\"factory\"") != std::string::npos) factory.insert(arm->begin(), arm->end());
        if (line.find(";;") != std::string::npos) arm.reset();
    }
    EXPECT_EQ(settings, words_completing(CLI_COMPLETE_SETTING));
    EXPECT_EQ(factory, words_completing(CLI_COMPLETE_FACTORY));
}

TEST(CliTable, ManualPageListsTheTableCommands)
{
    std::string page = testsupport::read_file(KES_SOURCE_DIR "/docs/man/kescfg_cli.1.scd");
    size_t start = page.find("\n# COMMANDS\n");
    ASSERT_NE(start, std::string::npos);
    size_t end = page.find("\n# ", start + 1);
    std::string section = page.substr(start, end - start);
    // Each entry begins a line: "*word* ...", "*word words*" or
    // "*word* ..., *word* ...".
    std::set<std::string> listed;
    std::istringstream lines(section);
    std::string line;
    const std::regex word("(^|, )\\*([a-z]+)[* ]");
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '*') continue;
        for (std::sregex_iterator it(line.begin(), line.end(), word), stop; it != stop; ++it)
            listed.insert((*it)[2]);
    }
    std::vector<std::string> words = table_words();
    EXPECT_EQ(listed, std::set<std::string>(words.begin(), words.end()));
}

} // namespace
