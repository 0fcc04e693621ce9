// The table of commands against the two lists that cannot be made from it
// in the build: the bash completion and the manual page. Each names every
// command of the table and no other; the completion offers setting names
// for the commands whose table row says so and "factory" after reset.
#include "kes_cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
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

// The non-empty parts of text between the separators.
std::vector<std::string> split(const std::string &text, const std::string &separator)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t next = text.find(separator, at);
        if (next == std::string::npos) next = text.size();
        if (next > at) out.push_back(text.substr(at, next - at));
        at = next + separator.size();
    }
    return out;
}

bool lower_word(const std::string &text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// The words of a case arm line "  word | word)", or nothing for another line.
std::optional<std::vector<std::string>> arm_words(const std::string &line)
{
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line.back() != ')') return std::nullopt;
    std::string body = line.substr(first, line.size() - 1 - first);
    std::vector<std::string> words = split(body, " | ");
    if (words.empty()) return std::nullopt;
    for (const std::string &w : words)
        if (!lower_word(w)) return std::nullopt;
    return words;
}

// The words of a manual entry line: "*word* ...", "*word words*" and each
// further ", *word".
std::vector<std::string> entry_words(const std::string &line)
{
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        bool starts = (at == 0 && line[0] == '*') || line.compare(at, 3, ", *") == 0;
        if (!starts) {
            at++;
            continue;
        }
        size_t from = at == 0 ? 1 : at + 3;
        size_t to = from;
        while (to < line.size() && line[to] >= 'a' && line[to] <= 'z')
            to++;
        if (to > from && to < line.size() && (line[to] == '*' || line[to] == ' '))
            words.push_back(line.substr(from, to - from));
        at = to > at ? to : at + 1;
    }
    return words;
}

TEST(CliTable, BashCompletionOffersTheTableCommands)
{
    std::string script = testsupport::read_file(KES_SOURCE_DIR "/deploy/completion/kescfg_cli");
    const std::string opening = "local commands=\"";
    size_t start = script.find(opening);
    ASSERT_NE(start, std::string::npos);
    start += opening.size();
    size_t end = script.find('"', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(split(script.substr(start, end - start), " "), table_words());

    // The case arms: "word | word ...)" lines, and what each offers.
    std::set<std::string> settings;
    std::set<std::string> factory;
    std::istringstream lines(script);
    std::string line;
    std::optional<std::set<std::string>> arm;
    while (std::getline(lines, line)) {
        if (std::optional<std::vector<std::string>> words = arm_words(line)) {
            arm.emplace(words->begin(), words->end());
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
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '*') continue;
        for (const std::string &w : entry_words(line))
            listed.insert(w);
    }
    std::vector<std::string> words = table_words();
    EXPECT_EQ(listed, std::set<std::string>(words.begin(), words.end()));
}

} // namespace
