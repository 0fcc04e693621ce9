// The line reader: history ring stepping, recall echo, Tab completion,
// control-D, output redirection and long lines.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "shell_test_util.h"
#include "vell_cshell.h"
#include "vell_readline.h"
#include "vt100_screen.h"

using shelltest::ConsoleCapture;
using shelltest::pad;

namespace
{

const std::string kUp = "\033[A";
const std::string kDown = "\033[B";
const std::string kLeft = "\033[D";

struct Reader {
    explicit Reader(vell_readline_complete_fn cb = nullptr, void *data = nullptr,
                    uint32_t count = 16, uint32_t size = 128)
        : r(vell_readline_open(cb, data, count, size))
    {
    }
    ~Reader() { vell_readline_close(r); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Feeds bytes; returns the completed lines, with "<EOF>" for control-D.
    std::vector<std::string> feed(const std::string &bytes, const char *prompt = "> ")
    {
        std::vector<std::string> lines;
        for (char b : bytes) {
            const char *line = nullptr;
            int rc = vell_readline_feed(r, prompt, static_cast<unsigned char>(b), &line);
            if (rc == VELL_READLINE_LINE)
                lines.push_back(line);
            else if (rc == VELL_READLINE_EOF)
                lines.push_back("<EOF>");
            if (rc != VELL_READLINE_LINE) {
                EXPECT_EQ(line, nullptr);
            }
        }
        return lines;
    }
    std::string line() const { return vt100_str_get(r->edit); }

    vell_readline_t *r;
};

TEST(Readline, HistoryStepping)
{
    ConsoleCapture cap;
    Reader rd;
    EXPECT_EQ(rd.feed("a\rb\rb\rc\r"), (std::vector<std::string>{"a", "b", "b", "c"}));
    cap.take();
    // Stored once each; the first line went to slot 1.
    EXPECT_STREQ(rd.r->history->items[0], "");
    EXPECT_STREQ(rd.r->history->items[1], "a");
    EXPECT_STREQ(rd.r->history->items[2], "b");
    EXPECT_STREQ(rd.r->history->items[3], "c");

    struct Step {
        std::string key;
        const char *line;
        std::string out;
    } steps[] = {
        {kUp, "c", "c"},
        {kUp, "b", "\033[1D\033[0Kb"},
        {kUp, "a", "\033[1D\033[0Ka"},
        {kUp, "a", "\033[1D\033[0Ka"}, // stops at the oldest
        {kDown, "b", "\033[1D\033[0Kb"},
        {kDown, "c", "\033[1D\033[0Kc"},
        {kDown, "", "\033[1D\033[0K"}, // past the newest: empty line
        {kDown, "", ""},               // not browsing any more
        {"\033OA", "c", "c"},
    };
    for (const Step &s : steps) {
        EXPECT_TRUE(rd.feed(s.key).empty());
        EXPECT_EQ(rd.line(), s.line);
        EXPECT_EQ(cap.take(), s.out) << "after " << s.key.substr(1) << " showing " << s.line;
    }
}

TEST(Readline, HistoryStepFunction)
{
    Reader rd(nullptr, nullptr, 4, 16);
    vell_readline_history_t *h = rd.r->history;
    EXPECT_EQ(h->browse, 4u);
    EXPECT_EQ(readline_history_step(h, READLINE_HISTORY_NEWER), nullptr);
    EXPECT_STREQ(readline_history_step(h, READLINE_HISTORY_CURRENT), "");
    ConsoleCapture cap;
    rd.feed("one\rtwo\rthree\rfour\rfive\r");
    // Four slots: "one" was overwritten by "five" (slot 1).
    EXPECT_STREQ(h->items[1], "five");
    EXPECT_STREQ(readline_history_step(h, READLINE_HISTORY_CURRENT), "five");
    std::vector<std::string> older;
    for (int i = 0; i < 5; i++)
        older.push_back(readline_history_step(h, READLINE_HISTORY_OLDER));
    EXPECT_EQ(older, (std::vector<std::string>{"five", "four", "three", "two", "two"}));
    EXPECT_STREQ(readline_history_step(h, READLINE_HISTORY_CURRENT), "two");
    EXPECT_STREQ(readline_history_step(h, READLINE_HISTORY_NEWER), "three");
    // Slots longer than size - 1 are cut.
    rd.feed("0123456789abcdefXYZ\r");
    EXPECT_STREQ(readline_history_step(h, READLINE_HISTORY_CURRENT), "0123456789abcde");
}

TEST(Readline, SeventeenthLineOverwritesTheOldest)
{
    ConsoleCapture cap;
    Reader rd;
    for (int i = 1; i <= 17; i++)
        rd.feed("l" + std::to_string(i) + "\r");
    std::vector<std::string> shown;
    for (int i = 0; i < 17; i++) {
        rd.feed(kUp);
        shown.push_back(rd.line());
    }
    EXPECT_EQ(shown.front(), "l17");
    EXPECT_EQ(shown[15], "l2");
    EXPECT_EQ(shown[16], "l2");
}

TEST(Readline, RecallErasesFromTheStartOfTheLine)
{
    ConsoleCapture cap;
    Reader rd;
    rd.feed("x\r");
    cap.take();
    rd.feed("ab" + kUp);
    EXPECT_EQ(cap.take(), "ab\033[2D\033[0Kx");
    // With the cursor inside the typed line, the erase starts at the cursor's
    // distance from the line start, so the prompt stays on the screen.
    rd.feed("\r");
    rd.feed("abc" + kLeft + kUp);
    EXPECT_EQ(cap.take(), "\nabc\033[D\033[2D\033[0Kx");
    rd.feed("\r");
    rd.feed("abc" + kLeft + kLeft + kLeft + kUp);
    EXPECT_EQ(cap.take(), "\nabc\033[D\033[D\033[D\033[0Kx");
}

TEST(Readline, EmptyHistoryAndEmptyLines)
{
    ConsoleCapture cap;
    Reader rd;
    rd.feed(kUp);
    EXPECT_EQ(rd.line(), "");
    EXPECT_EQ(cap.take(), "");
    rd.feed(kDown);
    EXPECT_EQ(rd.feed("\r"), (std::vector<std::string>{""}));
    EXPECT_EQ(cap.take(), "\n");
    rd.feed("q\r\r");
    EXPECT_STREQ(rd.r->history->items[1], "q");
    EXPECT_STREQ(rd.r->history->items[2], ""); // the empty line is not stored
    // CR LF from a terminal gives the line and then an empty one.
    EXPECT_EQ(rd.feed("w\r\n"), (std::vector<std::string>{"w", ""}));
    EXPECT_EQ(rd.feed("v\n\r"), (std::vector<std::string>{"v"}));
}

// LF CR is one line end, but only the byte right after the LF is taken as
// its CR: an Enter typed later, after a pasted block of LF lines, counts.
TEST(Readline, OnlyTheByteRightAfterALineFeedIsItsCarriageReturn)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb\nx\r", {"a", "b", "x"}},
        {"a\nb\n\r", {"a", "b"}},
        {"a\n" + kLeft + "\r", {"a", ""}},
        {"a\n" + kUp + "\r", {"a", "a"}},
        {"a\n\t\r", {"a", ""}},
        {"a\n\r\r", {"a", ""}},
    };
    for (const Case &c : cases) {
        ConsoleCapture cap;
        Reader rd;
        EXPECT_EQ(rd.feed(c.bytes), c.lines) << c.bytes;
    }
}

TEST(Readline, ControlD)
{
    ConsoleCapture cap;
    Reader rd;
    EXPECT_EQ(rd.feed("\x04"), (std::vector<std::string>{"<EOF>"}));
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(vell_readline_char(rd.r, "> ", 4), std::string("exit"));
    EXPECT_TRUE(rd.feed("ab\x04").empty());
    EXPECT_EQ(cap.take(), "ab\a");
    EXPECT_EQ(rd.line(), "ab");
}

TEST(Readline, ShellCompletion)
{
    ConsoleCapture cap;
    vell_cshell_t *shell = vell_cshell_alloc("kescfg");
    vell_cshell_prompt(shell);
    cap.take();
    Reader rd(vell_cshell_complete, shell);

    rd.feed("he\t", shell->prompt);
    EXPECT_EQ(cap.take(), "help ");
    EXPECT_EQ(rd.line(), "help ");
    rd.feed("\r");
    cap.take();

    rd.feed("d\t", shell->prompt);
    EXPECT_EQ(cap.take(), "d\n" + pad("dm", 25) + " " + pad("dmh", 25) + " " + pad("dmb", 25) +
                              " \nkescfg:/$ dm");
    EXPECT_EQ(rd.line(), "dm");
    rd.feed("\r");
    cap.take();

    rd.feed("zz\t");
    EXPECT_EQ(cap.take(), "zz");
    EXPECT_EQ(rd.line(), "zz");
    vell_cshell_free(shell);
}

TEST(Readline, TabWithoutCallbackIsIgnored)
{
    ConsoleCapture cap;
    Reader rd;
    rd.feed("ab\tc");
    EXPECT_EQ(rd.line(), "abc");
    EXPECT_EQ(cap.take(), "abc");
}

// A completion hook of the command-line tool's kind: words of its own and
// the reader's line size (1024).
int complete_words(void *data, char *line)
{
    const char *word = static_cast<const char *>(data);
    if (strcmp(line, "ge") == 0) {
        strcpy(line, word);
        return VELL_READLINE_COMPLETE_UNIQUE;
    }
    if (strcmp(line, "s") == 0) {
        vell_printf("\nset  sync\n");
        strcpy(line, "s");
        return VELL_READLINE_COMPLETE_PREFIX;
    }
    if (line[0] == 'L') {
        memset(line, 'L', 1023);
        line[1023] = '\0';
        return VELL_READLINE_COMPLETE_UNIQUE;
    }
    return VELL_READLINE_COMPLETE_NONE;
}

TEST(Readline, CustomHookPromptAndLongLines)
{
    ConsoleCapture cap;
    char get[] = "get";
    Reader rd(complete_words, get, 16, 1024);
    rd.feed("ge\t", "!>> ");
    EXPECT_EQ(cap.take(), "get ");
    EXPECT_EQ(rd.feed("x\r"), (std::vector<std::string>{"get x"}));
    cap.take();
    rd.feed("s\t", "!>> ");
    EXPECT_EQ(cap.take(), "s\nset  sync\n!>> s");
    rd.feed("\r");
    cap.take();

    // The blank after a unique completion is dropped when the line is full.
    rd.feed("L\t", "!>> ");
    EXPECT_EQ(cap.take(), "L" + std::string(1022, 'L'));
    EXPECT_EQ(rd.line(), std::string(1023, 'L'));
    EXPECT_EQ(rd.feed("\r"), (std::vector<std::string>{std::string(1023, 'L')}));
    cap.take();

    // A unique completion with the cursor inside the line is echoed at its end.
    rd.feed("ge" + kLeft + "\t", "!>> ");
    EXPECT_EQ(cap.take(), "ge\033[D\033[1Ct ");
    EXPECT_EQ(rd.line(), "get ");
}

struct Sink {
    std::string text;
    static void write(void *ctx, const char *data, size_t len)
    {
        static_cast<Sink *>(ctx)->text.append(data, len);
    }
};

TEST(Readline, OutputGoesToTheReadersSink)
{
    ConsoleCapture console;
    Sink sink;
    Reader rd;
    vell_readline_set_output(rd.r, &Sink::write, &sink);
    rd.feed("hi" + kLeft + "\x7f\r");
    EXPECT_EQ(sink.text, "hi\033[D\b\033[1P\n");
    EXPECT_EQ(console.text(), "");
    // The console sink is back after each call.
    vell_printf("after");
    EXPECT_EQ(console.text(), "after");
    vell_readline_set_output(rd.r, nullptr, nullptr);
    rd.feed("z");
    EXPECT_EQ(console.text(), "afterz");
}

TEST(Readline, RedrawPutsPromptLineAndCursorBack)
{
    ConsoleCapture cap;
    Reader rd;
    vell_readline_redraw(rd.r, "!>> ");
    EXPECT_EQ(cap.take(), "\r\033[K!>> ");
    rd.feed("abc" + kLeft + kLeft);
    cap.take();
    vell_readline_redraw(rd.r, "!>> ");
    EXPECT_EQ(cap.take(), "\r\033[K!>> abc\033[2D");
    // After a completed line only the prompt is due.
    rd.feed("\r");
    cap.take();
    vell_readline_redraw(rd.r, nullptr);
    EXPECT_EQ(cap.take(), "\r\033[K");
}

TEST(Readline, CandidateListingAndCommonPrefix)
{
    struct Case {
        std::vector<std::string> words;
        int listing;
        std::string best;
        std::string printed;
    };
    const std::string c25 = pad("set", 25) + " ";
    const Case cases[] = {
        {{}, 1, "", ""},
        {{"set"}, 1, "set", ""},
        {{"set", "sync"}, 1, "s", "\n" + c25 + pad("sync", 25) + " \n"},
        {{"set", "sety", "setz"},
         1,
         "set",
         "\n" + c25 + pad("sety", 25) + " " + pad("setz", 25) + " \n"},
        {{"ab", "ab", "ab", "ab"},
         1,
         "ab",
         "\n" + pad("ab", 25) + " " + pad("ab", 25) + " " + pad("ab", 25) + " \n" + pad("ab", 25) +
             " \n"},
        {{"set", "sync"}, 0, "s", ""},
    };
    for (const Case &c : cases) {
        ConsoleCapture cap;
        char best[8] = "junk";
        vell_readline_candidates_t found;
        vell_readline_candidates_init(&found, best, sizeof best, c.listing);
        for (const std::string &w : c.words)
            vell_readline_candidates_add(&found, w.c_str());
        EXPECT_EQ(vell_readline_candidates_done(&found), c.words.size());
        EXPECT_EQ(std::string(best), c.best);
        EXPECT_EQ(cap.take(), c.printed);
    }
}

TEST(Readline, OpenRejectsUnusableSizes)
{
    EXPECT_EQ(vell_readline_open(nullptr, nullptr, 0, 128), nullptr);
    EXPECT_EQ(vell_readline_open(nullptr, nullptr, 16, 1), nullptr);
    vell_readline_t *r = vell_readline_open(nullptr, nullptr, 1, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->scratch, nullptr);
    EXPECT_EQ(r->new_line, 1);
    vell_readline_close(r);
}

} // namespace

namespace
{

// A reader at a terminal 10 columns wide, its echo fed to a VT100 screen
// that already shows the prompt.
struct WideLine {
    WideLine() : screen(8, 10)
    {
        vell_readline_set_utf8(rd.r, 1);
        vell_readline_set_width(rd.r, 10);
        screen.feed("!>> ");
    }
    std::vector<std::string> feed(const std::string &bytes)
    {
        std::vector<std::string> lines = rd.feed(bytes, "!>> ");
        screen.feed(cap.take());
        return lines;
    }
    ConsoleCapture cap;
    Reader rd;
    testsupport::Vt100Screen screen;
};

// Recalling a line that spans rows, or recalling over one, erases every
// row of the shown line first.
TEST(ReadlineWide, RecallAcrossRows)
{
    WideLine w;
    w.feed("abcdefghijklmnopq\r");
    w.screen = testsupport::Vt100Screen(8, 10);
    w.screen.feed("!>> ");
    w.feed("xy" + kUp);
    EXPECT_EQ(w.screen.rows(), (std::vector<std::string>{"!>> abcdef", "ghijklmnop", "q"}))
        << w.screen.dump();
    EXPECT_EQ(w.screen.cursor_row(), 2);
    EXPECT_EQ(w.screen.cursor_col(), 1);
    // From inside the line, on its first row, down to the empty line.
    std::string lefts;
    for (int i = 0; i < 12; i++)
        lefts += kLeft;
    w.feed(lefts + kDown);
    EXPECT_EQ(w.screen.rows(), (std::vector<std::string>{"!>>"})) << w.screen.dump();
    EXPECT_EQ(w.screen.cursor_row(), 0);
    EXPECT_EQ(w.screen.cursor_col(), 4);
    EXPECT_EQ(w.rd.line(), "");
}

// A unique completion that runs past the margin (from inside the line),
// and a redraw of a line over several rows with the cursor inside it.
TEST(ReadlineWide, CompletionAndRedrawAcrossRows)
{
    char word[] = "getting_long";
    WideLine w;
    vell_readline_close(w.rd.r);
    w.rd.r = vell_readline_open(complete_words, word, 16, 128);
    vell_readline_set_utf8(w.rd.r, 1);
    vell_readline_set_width(w.rd.r, 10);
    w.feed("ge" + kLeft + "\t");
    EXPECT_EQ(w.rd.line(), "getting_long ");
    EXPECT_EQ(w.screen.rows(), (std::vector<std::string>{"!>> gettin", "g_long"}))
        << w.screen.dump();
    EXPECT_EQ(w.screen.cursor_row(), 1);
    EXPECT_EQ(w.screen.cursor_col(), 7);
    w.feed("abcdef" + kLeft + kLeft);
    // The redraw starts on the screen's current row: a fresh one, as after
    // a stop.
    w.screen.feed("\r\n\n");
    vell_readline_redraw(w.rd.r, "!>> ");
    w.screen.feed(w.cap.take());
    EXPECT_EQ(w.screen.rows(), (std::vector<std::string>{"!>> gettin", "g_long abc", "def", "",
                                                         "!>> gettin", "g_long abc", "def"}))
        << w.screen.dump();
    EXPECT_EQ(w.screen.cursor_row(), 6);
    EXPECT_EQ(w.screen.cursor_col(), 1);
}

// The terminal grows and shrinks under a line of several rows: the line
// is drawn again from the prompt's row for the new width, the cursor on
// the same character.
TEST(ReadlineWide, ResizeDrawsTheLineForTheNewWidth)
{
    WideLine w;
    const std::string ue = "\xc3\xbc";
    w.feed("abcdefghijklmnop" + ue + "rstu" + kLeft + kLeft);
    ASSERT_EQ(w.screen.rows(), (std::vector<std::string>{"!>> abcdef", "ghijklmnop", ue + "rstu"}))
        << w.screen.dump();
    struct Step {
        int cols;
        std::vector<std::string> rows;
        int row;
        int col;
    } steps[] = {
        {16, {"!>> abcdefghijkl", "mnop" + ue + "rstu"}, 1, 7},
        {30, {"!>> abcdefghijklmnop" + ue + "rstu"}, 0, 23},
        {8, {"!>> abcd", "efghijkl", "mnop" + ue + "rst", "u"}, 2, 7},
    };
    for (const Step &s : steps) {
        w.screen.resize(s.cols);
        vell_readline_resize(w.rd.r, "!>> ", s.cols);
        w.screen.feed(w.cap.take());
        EXPECT_EQ(w.screen.rows(), s.rows) << s.cols << "\n" << w.screen.dump();
        EXPECT_EQ(w.screen.cursor_row(), s.row) << s.cols << "\n" << w.screen.dump();
        EXPECT_EQ(w.screen.cursor_col(), s.col) << s.cols << "\n" << w.screen.dump();
    }
    // Keys go on at the new width.
    w.feed("X\r");
    EXPECT_EQ(w.screen.rows(),
              (std::vector<std::string>{"!>> abcd", "efghijkl", "mnop" + ue + "rsX", "tu"}))
        << w.screen.dump();
}

} // namespace
