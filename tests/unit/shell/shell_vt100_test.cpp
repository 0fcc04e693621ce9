// The VT100 edit buffer (every key row and its echo, full lines, line ends)
// and the key decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_test_util.h"
#include "vt100.h"

using shelltest::ConsoleCapture;

namespace
{

const unsigned L = VT100_KEY_LEFT;
const unsigned R = VT100_KEY_RIGHT;
const unsigned D = VT100_KEY_DELETE;

std::vector<unsigned> keys(const std::string &text)
{
    return std::vector<unsigned>(text.begin(), text.end());
}

std::vector<unsigned> operator+(std::vector<unsigned> a, const std::vector<unsigned> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Vt100Str, KeyRows)
{
    struct Case {
        const char *what;
        std::vector<unsigned> keys;
        const char *line;
        uint32_t cursor;
        std::string out;
    } cases[] = {
        {"insert after left", keys("ab") + std::vector<unsigned>{L} + keys("X"), "aXb", 2,
         "ab\033[D\033[4hX\033[4l"},
        {"backspace at end", keys("abc") + std::vector<unsigned>{8}, "ab", 2, "abc\b\033[1P"},
        {"del byte at end", keys("abc") + std::vector<unsigned>{127}, "ab", 2, "abc\b\033[1P"},
        {"backspace inside", keys("abc") + std::vector<unsigned>{L, 8}, "ac", 1,
         "abc\033[D\b\033[1P"},
        {"backspace at start", {8}, "", 0, "\a"},
        {"delete key on b", keys("abc") + std::vector<unsigned>{L, L, D}, "ac", 1,
         "abc\033[D\033[D\033[1P"},
        {"delete key at start", keys("abc") + std::vector<unsigned>{L, L, L, D}, "abc", 0,
         "abc\033[D\033[D\033[D\a"},
        {"delete key at end", keys("abc") + std::vector<unsigned>{D}, "abc", 3, "abc\a"},
        {"delete key on empty", {D}, "", 0, "\a"},
        {"right at end", keys("a") + std::vector<unsigned>{R}, "a", 1, "a\a"},
        {"left at start", {L}, "", 0, "\a"},
        {"left then right", keys("ab") + std::vector<unsigned>{L, R}, "ab", 2, "ab\033[D\033[C"},
        {"control-d", {4}, "", 0, "\a"},
        {"high bytes", {0x80, 0xff, 0x7f + 0}, "", 0, "\a\a\a"},
        {"control chars", {0, 1, 9, 0x1b, 0x1f}, "", 0, "\a\a\a\a\a"},
        {"up and down codes", {VT100_KEY_UP, VT100_KEY_DOWN, 0x1005, 0x161}, "", 0, "\a\a\a\a"},
        {"printable range", {0x20, 0x7e}, " ~", 2, " ~"},
    };
    for (const Case &c : cases) {
        ConsoleCapture cap;
        vt100_str_t *s = vt100_str_init(128);
        for (unsigned k : c.keys)
            vt100_str_put(s, k);
        EXPECT_STREQ(vt100_str_get(s), c.line) << c.what;
        EXPECT_EQ(s->cursor, c.cursor) << c.what;
        EXPECT_EQ(vt100_str_len(s), strlen(c.line)) << c.what;
        EXPECT_EQ(cap.text(), c.out) << c.what;
        EXPECT_FALSE(vt100_str_eof(s)) << c.what;
        vt100_str_fini(s);
    }
}

TEST(Vt100Str, FullLineRingsTheBell)
{
    ConsoleCapture cap;
    vt100_str_t *s = vt100_str_init(128);
    for (int i = 0; i < 127; i++)
        vt100_str_put(s, 'x');
    EXPECT_EQ(cap.take(), std::string(127, 'x'));
    vt100_str_put(s, 'y');
    EXPECT_EQ(cap.take(), "\a");
    vt100_str_put(s, L);
    vt100_str_put(s, 'y'); // inserting into a full line as well
    EXPECT_EQ(cap.take(), "\033[D\a");
    EXPECT_EQ(vt100_str_get(s), std::string(127, 'x'));
    EXPECT_EQ(vt100_str_len(s), 127u);
    vt100_str_fini(s);
}

TEST(Vt100Str, LineEnds)
{
    struct Case {
        const char *what;
        std::string bytes;     // '|' stands for vt100_str_clear() by the reader
        std::vector<int> ends; // eof after each segment
    } cases[] = {
        {"cr alone", "\r", {1}},
        {"lf alone", "\n", {1}},
        {"lf then cr is one end", "\n|\r", {1, 0}},
        {"cr then lf is two ends", "\r|\n", {1, 1}},
        // Only the byte right after the line feed is its carriage return.
        {"cr after later keys ends its line", "ab\n|cd\r|\r", {1, 1, 1}},
        {"clear keeps the memory", "\n||\r", {1, 0, 0}},
    };
    for (const Case &c : cases) {
        ConsoleCapture cap;
        vt100_str_t *s = vt100_str_init(128);
        std::vector<int> ends;
        for (char b : c.bytes) {
            if (b == '|') {
                ends.push_back(vt100_str_eof(s));
                vt100_str_clear(s);
            } else {
                vt100_str_put(s, static_cast<unsigned char>(b));
            }
        }
        ends.push_back(vt100_str_eof(s));
        EXPECT_EQ(ends, c.ends) << c.what;
        vt100_str_fini(s);
        std::string printed;
        for (char b : c.bytes)
            if (b != '|' && b != '\r' && b != '\n') printed += b;
        EXPECT_EQ(cap.text(), printed) << c.what;
    }
}

TEST(Vt100Str, PutStrAndClear)
{
    ConsoleCapture cap;
    vt100_str_t *s = vt100_str_init(128);
    vt100_str_put(s, '\n');
    cap.take();
    vt100_str_put_str(s, std::string(200, 'q').c_str(), 1);
    EXPECT_EQ(cap.take(), std::string(127, 'q'));
    EXPECT_EQ(vt100_str_len(s), 127u);
    EXPECT_EQ(s->cursor, 127u);
    EXPECT_TRUE(vt100_str_eof(s)); // put_str leaves the line-end flag alone

    vt100_str_clear(s);
    EXPECT_EQ(cap.take(), "");
    EXPECT_STREQ(vt100_str_get(s), "");
    EXPECT_EQ(s->cursor, 0u);
    EXPECT_FALSE(vt100_str_eof(s));
    EXPECT_EQ(s->last_eol_char, 10);

    vt100_str_put_str(s, "abc", 0);
    EXPECT_EQ(cap.take(), "");
    EXPECT_STREQ(vt100_str_get(s), "abc");
    EXPECT_EQ(s->cursor, 3u);
    vt100_str_fini(s);
}

TEST(Vt100Keymap, Sequences)
{
    struct Case {
        std::string bytes;
        std::vector<unsigned> out; // non-pending results, in order
    } cases[] = {
        {"\033[A", {VT100_KEY_UP}},
        {"\033[B", {VT100_KEY_DOWN}},
        {"\033[C", {VT100_KEY_RIGHT}},
        {"\033[D", {VT100_KEY_LEFT}},
        {"\033OA", {VT100_KEY_UP}},
        {"\033OB", {VT100_KEY_DOWN}},
        {"\033OC", {VT100_KEY_RIGHT}},
        {"\033OD", {VT100_KEY_LEFT}},
        {"\033[3~", {VT100_KEY_DELETE}},
        {"ab", {'a', 'b'}},
        {"\033[1;5A", {'?', 'A'}}, // fifth byte overflows and is dropped
        {"\033x", {'?'}},
        {"\033[Z", {'?'}},
        {"\033O1", {'?'}},
        {"\033\033[A", {VT100_KEY_UP}}, // second ESC restarts
        {"\033[1\033[B", {VT100_KEY_DOWN}},
        {"\033[2~x", {'?', 'x'}},
        {"\033 A", {'?'}}, // a blank leaves a plain sequence open
        {"\033[A\033[A", {VT100_KEY_UP, VT100_KEY_UP}},
    };
    for (const Case &c : cases) {
        vt100_keymap_t km;
        vt100_keymap_init(&km);
        std::vector<unsigned> out;
        for (char b : c.bytes) {
            unsigned k = vt100_keymap_conv(&km, static_cast<unsigned char>(b));
            if (k != VT100_KEYMAP_PENDING) out.push_back(k);
        }
        EXPECT_EQ(out, c.out) << "sequence of " << c.bytes.size()
                              << " bytes: " << c.bytes.substr(1);
        EXPECT_EQ(km.seq_len, 0) << c.bytes.substr(1);
    }
}

} // namespace
