// The VT100 edit buffer (every key row and its echo, full lines, line ends)
// and the key decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_test_util.h"
#include "vt100.h"
#include "vt100_screen.h"

using shelltest::ConsoleCapture;

namespace
{

// Feeds key codes to the line editor and raw bytes to the key decoder, and checks what each makes
// of them. The editor takes keys already decoded, so its tests mix characters with codes such as
// these three and compare the text, the cursor and the exact echo. The decoder tests collect the
// results that are not pending. UTF-8 mode and the screen position are set on a fresh buffer
// before its first key. The last test replays the echo on a model terminal, because across wrapped
// rows the picture counts and not the bytes that draw it.
const unsigned L = VT100_KEY_LEFT;
const unsigned R = VT100_KEY_RIGHT;
const unsigned D = VT100_KEY_DELETE;

// For ASCII text. Where char is signed, a byte such as 0xc3 would turn into 0xffffffc3 here;
// bytes() further down avoids that.
std::vector<unsigned> keys(const std::string &text)
{
    return std::vector<unsigned>(text.begin(), text.end());
}

// Joins key lists so that a case reads in typing order. The first list is taken by value and
// serves as the result, so the caller's vector stays unchanged. The second unnamed namespace in
// this file is the same one, so its tests can use this operator too.
std::vector<unsigned> operator+(std::vector<unsigned> a, const std::vector<unsigned> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Vt100Str, KeyRows)
{
    // The cursor is an index into the text. In the first row, Left moves it from 2 to 1 and X is
    // inserted there, which leaves it at 2; the echo switches the terminal's insert mode on and
    // off around X so that b shifts right. Backspace steps back before deleting a cell, while the
    // delete key removes the cell under the cursor without moving. The code 0x161 ends in 0x61,
    // the letter a, so a buffer that looked at the low byte alone would wrongly insert it.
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
        // None of the keys above is a carriage return or line feed, so the line must still be
        // open, even after a refused key.
        EXPECT_FALSE(vt100_str_eof(s)) << c.what;
        vt100_str_fini(s);
    }
}

TEST(Vt100Str, FullLineRingsTheBell)
{
    ConsoleCapture cap;
    vt100_str_t *s = vt100_str_init(128);
    // A size of 128 leaves room for 127 characters and the terminating null.
    for (int i = 0; i < 127; i++)
        vt100_str_put(s, 'x');
    EXPECT_EQ(cap.take(), std::string(127, 'x'));
    vt100_str_put(s, 'y');
    EXPECT_EQ(cap.take(), "\a");
    // Left still works on a full line. The refused insert then echoes the bell alone, without the
    // insert mode sequences, so the screen keeps matching the text.
    vt100_str_put(s, L);
    vt100_str_put(s, 'y'); // inserting into a full line as well
    EXPECT_EQ(cap.take(), "\033[D\a");
    EXPECT_EQ(vt100_str_get(s), std::string(127, 'x'));
    EXPECT_EQ(vt100_str_len(s), 127u);
    vt100_str_fini(s);
}

TEST(Vt100Str, LineEnds)
{
    // A carriage return right after a line feed is swallowed, even when the line was cleared in
    // between: "\n|\r" gives 1, then 0. The reverse pair gives two ends. In "ab\n|cd\r|\r" the
    // letters c and d make the buffer forget the line feed, so both carriage returns count.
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
                // The flag has to be read before the clear, which resets it.
                ends.push_back(vt100_str_eof(s));
                vt100_str_clear(s);
            } else {
                vt100_str_put(s, static_cast<unsigned char>(b));
            }
        }
        // The last segment has no bar behind it, so its flag is taken here; a case needs one more
        // entry in ends than it has bars.
        ends.push_back(vt100_str_eof(s));
        EXPECT_EQ(ends, c.ends) << c.what;
        vt100_str_fini(s);
        // Line ends echo nothing themselves, so the expected output is the input without bars,
        // carriage returns and line feeds.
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
    // Sets the line-end flag and the remembered character first, so that the checks below can tell
    // which calls change them.
    vt100_str_put(s, '\n');
    cap.take();
    // The last argument turns the echo on. Of the 200 characters 127 fit; the rest are dropped
    // without a bell, unlike typed keys.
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
    // The clear keeps the last line end, 10 for a line feed. This is what lets a carriage return
    // arriving after the clear still be taken as part of the same line end.
    EXPECT_EQ(s->last_eol_char, 10);

    vt100_str_put_str(s, "abc", 0);
    EXPECT_EQ(cap.take(), "");
    EXPECT_STREQ(vt100_str_get(s), "abc");
    EXPECT_EQ(s->cursor, 3u);
    vt100_str_fini(s);
}

TEST(Vt100Keymap, Sequences)
{
    // Bytes go in one at a time, so "\033[A" gives two pending results and then the key. An
    // unknown sequence yields one question mark in place of its bytes. In "\033[1;5A" four bytes
    // are held, the 5 is one too many and ends the sequence with a question mark, and A then
    // arrives as an ordinary letter.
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
        // The maintenance shell's table knows no Home or End.
        {"\033[H", {'?'}},
        {"\033[1~", {'?'}},
        {"\033OF", {'?'}},
    };
    for (const Case &c : cases) {
        vt100_keymap_t km;
        vt100_keymap_init(&km);
        std::vector<unsigned> out;
        for (char b : c.bytes) {
            unsigned k = vt100_keymap_conv(&km, static_cast<unsigned char>(b));
            if (k != VT100_KEYMAP_PENDING) out.push_back(k);
        }
        // The message leaves out the first byte, usually ESC, which a terminal showing the failure
        // would act on.
        EXPECT_EQ(out, c.out) << "sequence of " << c.bytes.size()
                              << " bytes: " << c.bytes.substr(1);
        // Nothing may remain of a finished or dropped sequence, or the next key would be read as
        // its continuation.
        EXPECT_EQ(km.seq_len, 0) << c.bytes.substr(1);
    }
}

// The extended table of the operator tool's editor: Home, End and the word
// moves in the forms xterm, VT220 and rxvt send, the basic keys as before,
// and nothing at all for a sequence it does not know.
TEST(Vt100Keymap, ExtendedSequences)
{
    // Longer sequences fit here than in the basic table: "\033[1;5D" has six bytes and is decoded,
    // while the basic decoder gives up at the fifth. An unknown one yields VT100_KEY_NONE instead
    // of a question mark, so no stray character reaches the line.
    struct Case {
        std::string bytes;
        std::vector<unsigned> out;
    } cases[] = {
        {"\033[A", {VT100_KEY_UP}},
        {"\033[3~", {VT100_KEY_DELETE}},
        {"\033[H", {VT100_KEY_HOME}},
        {"\033OH", {VT100_KEY_HOME}},
        {"\033[1~", {VT100_KEY_HOME}},
        {"\033[7~", {VT100_KEY_HOME}},
        {"\033[F", {VT100_KEY_END}},
        {"\033OF", {VT100_KEY_END}},
        {"\033[4~", {VT100_KEY_END}},
        {"\033[8~", {VT100_KEY_END}},
        {"\033[1;5D", {VT100_KEY_WORD_LEFT}},
        {"\033[5D", {VT100_KEY_WORD_LEFT}},
        {"\033Od", {VT100_KEY_WORD_LEFT}},
        {"\033[1;5C", {VT100_KEY_WORD_RIGHT}},
        {"\033[5C", {VT100_KEY_WORD_RIGHT}},
        {"\033Oc", {VT100_KEY_WORD_RIGHT}},
        {"\033[5~x", {VT100_KEY_NONE, 'x'}},
        {"\033[15~", {VT100_KEY_NONE}},
        {"\033[1;2;3;4X", {VT100_KEY_NONE, 'X'}}, // ninth byte overflows
    };
    for (const Case &c : cases) {
        vt100_keymap_t km;
        // Stands in for vt100_keymap_init() here, so it has to leave the decoder ready with an
        // empty sequence as well as choose the table.
        vt100_keymap_set_extended(&km, 1);
        std::vector<unsigned> out;
        for (char b : c.bytes) {
            unsigned k = vt100_keymap_conv(&km, static_cast<unsigned char>(b));
            // VT100_KEY_NONE is a result of its own and is collected; it says that a sequence
            // ended, while pending says that more bytes are needed.
            if (k != VT100_KEYMAP_PENDING) out.push_back(k);
        }
        EXPECT_EQ(out, c.out) << c.bytes.substr(1);
        EXPECT_EQ(km.seq_len, 0) << c.bytes.substr(1);
    }
}

} // namespace

namespace
{

// Going through unsigned char keeps 0xc3 as 0xc3 whatever the sign of char, which the UTF-8 cases
// depend on.
std::vector<unsigned> bytes(const std::string &text)
{
    std::vector<unsigned> out;
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

// The round brackets select the constructor for a count and a value; braces would mean a list of
// two elements.
std::vector<unsigned> repeat(unsigned key, int n)
{
    return std::vector<unsigned>(static_cast<size_t>(n), key);
}

// UTF-8 on, width unknown (one row): each character is inserted, moved
// over and erased whole, by its columns; a byte that begins or continues
// no well-formed sequence rings the bell and leaves the line alone.
TEST(Vt100Utf8, KeysActOnWholeCharacters)
{
    const std::string ue = "\xc3\xbc";           // ü, two bytes
    const std::string zhong = "\xe4\xb8\xad";    // a wide character, three bytes
    const std::string clef = "\xf0\x9d\x84\x9e"; // U+1D11E, four bytes
    const std::string e_acute = "e\xcc\x81";     // e and a combining acute
    // The cursor and the length count bytes, the echo counts columns. For "Mller", four Lefts put
    // the cursor at 1 and the two bytes of ü move it to 3. The wide character is three bytes but
    // two columns, hence "\033[2D". A refused sequence costs one bell, and so does a stray byte:
    // in "\xe0\x80\xaf" the 0x80 cannot follow 0xe0, which makes three bells, while "\xc2\x9b" is
    // well formed but refused as one character. With a size of 4 just three bytes of text fit, so
    // "ab" leaves no room for ü.
    struct Case {
        const char *what;
        std::vector<unsigned> keys;
        std::string line;
        uint32_t cursor;
        std::string out;
        uint32_t size;
    } cases[] = {
        {"typed", bytes("M" + ue + "ller"), "M" + ue + "ller", 7, "M" + ue + "ller", 128},
        {"inserted", bytes("Mller") + repeat(L, 4) + bytes(ue), "M" + ue + "ller", 3,
         "Mller\033[D\033[D\033[D\033[D\033[4h" + ue + "\033[4l", 128},
        {"backspace", bytes("a" + ue) + std::vector<unsigned>{8}, "a", 1, "a" + ue + "\b\033[1P",
         128},
        {"delete key", bytes("a" + ue + "b") + std::vector<unsigned>{L, L, D}, "ab", 1,
         "a" + ue + "b\033[D\033[D\033[1P", 128},
        {"right over", bytes("a" + ue) + std::vector<unsigned>{L, L, R, R}, "a" + ue, 3,
         "a" + ue + "\033[D\033[D\033[C\033[C", 128},
        {"wide left and right", bytes(zhong) + std::vector<unsigned>{L, R}, zhong, 3,
         zhong + "\033[2D\033[2C", 128},
        {"wide backspace", bytes("a" + zhong) + std::vector<unsigned>{127}, "a", 1,
         "a" + zhong + "\b\b\033[2P", 128},
        {"four bytes", bytes("a" + clef) + std::vector<unsigned>{L, 8}, clef, 0,
         "a" + clef + "\033[D\b\033[1P", 128},
        {"combining mark goes with its letter", bytes(e_acute + "x") + std::vector<unsigned>{L, L},
         e_acute + "x", 0, e_acute + "x\033[D\033[D", 128},
        {"backspace takes the mark too", bytes("a" + e_acute) + std::vector<unsigned>{8}, "a", 1,
         "a" + e_acute + "\b\033[1P", 128},
        {"stray continuation bytes", bytes("\x80\xbf"), "", 0, "\a\a", 128},
        {"overlong two bytes", bytes("\xc0\xaf\xc1\xbf"), "", 0, "\a\a\a\a", 128},
        {"overlong three bytes", bytes("\xe0\x80\xaf"), "", 0, "\a\a\a", 128},
        {"surrogate", bytes("\xed\xa0\x80"), "", 0, "\a\a\a", 128},
        {"above U+10FFFF", bytes("\xf4\x90\x80\x80"), "", 0, "\a\a\a\a", 128},
        {"no lead above 0xf4", bytes("\xf5\x80\xff"), "", 0, "\a\a\a", 128},
        {"cut by a letter",
         bytes("\xc3"
               "A"),
         "A", 1, "\aA", 128},
        {"cut by a cursor key", bytes("x\xe4\xb8") + std::vector<unsigned>{L}, "x", 0, "x\a\033[D",
         128},
        {"cut by a new lead", bytes("\xe4" + ue), ue, 2, "\a" + ue, 128},
        {"C1 control", bytes("\xc2\x9b\xc2\x85"), "", 0, "\a\a", 128},
        {"a character that does not fit whole", bytes("ab" + ue), "ab", 2, "ab\a", 4},
    };
    for (const Case &c : cases) {
        ConsoleCapture cap;
        vt100_str_t *s = vt100_str_init(c.size);
        vt100_str_set_utf8(s, 1);
        for (unsigned k : c.keys)
            vt100_str_put(s, k);
        EXPECT_EQ(vt100_str_get(s), c.line) << c.what;
        EXPECT_EQ(s->cursor, c.cursor) << c.what;
        EXPECT_EQ(vt100_str_len(s), c.line.size()) << c.what;
        EXPECT_EQ(cap.text(), c.out) << c.what;
        vt100_str_fini(s);
    }
}

// A sequence still open when a key goes to the reader (up, down, Tab) is
// refused, so that a later byte cannot complete it.
TEST(Vt100Utf8, KeySeenCutsASequence)
{
    ConsoleCapture cap;
    vt100_str_t *s = vt100_str_init(128);
    vt100_str_set_utf8(s, 1);
    // Opens a two-byte sequence and prints nothing yet. vt100_str_key_seen() then refuses it with
    // the first bell, and 0xbc, which would have completed ü, is a stray byte and rings the
    // second.
    vt100_str_put(s, 0xc3);
    vt100_str_key_seen(s);
    vt100_str_put(s, 0xbc);
    EXPECT_EQ(cap.text(), "\a\a");
    EXPECT_STREQ(vt100_str_get(s), "");
    vt100_str_fini(s);
}

// A line wider than the terminal, edited at a terminal 10 columns wide
// after the prompt "!>> ": after every key the screen (a VT100 fed with
// the echo) shows the prompt and the line wrapped as the terminal wraps
// it, and the screen cursor stands on the buffer's cursor.
TEST(Vt100Screen, LinesAcrossRowsKeepScreenAndLine)
{
    const std::string ue = "\xc3\xbc";
    const std::string zhong = "\xe4\xb8\xad";
    const std::vector<unsigned> alphabet = bytes("abcdefghijklmnop"); // 16 columns
    // Rows and columns count from 0. The prompt takes 4 of the 10 columns, so the first row holds
    // 6 characters of the line and later rows 10. The 16 letters thus end exactly at the margin of
    // the second row and the cursor waits on row 2, column 0. After 11 Lefts it stands before f,
    // at column 4 + 5 = 9 of row 0. After "abcde" one column is free, too few for the wide
    // character, which moves to the next row as a whole.
    struct Case {
        const char *what;
        std::vector<unsigned> keys;
        std::vector<std::string> rows;
        int row;
        int col;
    } cases[] = {
        {"typed to the margin goes on on the next row",
         alphabet,
         {"!>> abcdef", "ghijklmnop"},
         2,
         0},
        {"left past two wrap points", alphabet + repeat(L, 11), {"!>> abcdef", "ghijklmnop"}, 0, 9},
        {"right across the wrap point",
         alphabet + repeat(L, 11) + std::vector<unsigned>{R},
         {"!>> abcdef", "ghijklmnop"},
         1,
         0},
        {"insert on the first row pushes every row",
         alphabet + repeat(L, 15) + bytes("XY"),
         {"!>> aXYbcd", "efghijklmn", "op"},
         0,
         7},
        {"backspace at the wrap point",
         alphabet + repeat(L, 10) + std::vector<unsigned>{8},
         {"!>> abcdeg", "hijklmnop"},
         0,
         9},
        {"delete key on the first character of a row",
         alphabet + repeat(L, 10) + std::vector<unsigned>{D},
         {"!>> abcdef", "hijklmnop"},
         1,
         0},
        {"backspace from the start of the next row",
         alphabet + std::vector<unsigned>{8},
         {"!>> abcdef", "ghijklmno"},
         1,
         9},
        {"a short line stays on one row",
         bytes("abc") + std::vector<unsigned>{L, 'X', 8, D},
         {"!>> ab"},
         0,
         6},
        {"filled first row and back",
         bytes("abcdef") + std::vector<unsigned>{8},
         {"!>> abcde"},
         0,
         9},
        {"a wide character that does not fit goes to the next row",
         bytes("abcde" + zhong),
         {"!>> abcde", zhong},
         1,
         2},
        {"left over it and back to the first row",
         bytes("abcde" + zhong) + repeat(L, 2),
         {"!>> abcde", zhong},
         0,
         8},
        {"inserted before, the wide one keeps wrapping",
         bytes("abcd" + zhong) + std::vector<unsigned>{L, 'X', 'Y'},
         {"!>> abcdXY", zhong},
         1,
         0},
        {"two-byte characters across rows",
         bytes(ue + ue + ue + ue + ue + ue + ue) + repeat(L, 2) + std::vector<unsigned>{8},
         {"!>> " + ue + ue + ue + ue + ue + ue},
         0,
         8},
    };
    for (const Case &c : cases) {
        ConsoleCapture cap;
        testsupport::Vt100Screen screen(8, 10);
        // The buffer does not print the prompt, so it is put on the screen directly. Its width
        // must agree with the start column, 4, given to vt100_str_set_screen() below, as the
        // screen's 10 columns must with the width given there.
        screen.feed("!>> ");
        vt100_str_t *s = vt100_str_init(128);
        vt100_str_set_utf8(s, 1);
        vt100_str_set_screen(s, 10, 4);
        for (unsigned k : c.keys)
            vt100_str_put(s, k);
        // The echo of the whole case is replayed in one go, so the checks see the final picture;
        // an error that a later key repaints would not show.
        screen.feed(cap.text());
        EXPECT_EQ(screen.rows(), c.rows) << c.what << "\n" << screen.dump();
        EXPECT_EQ(screen.cursor_row(), c.row) << c.what << "\n" << screen.dump();
        EXPECT_EQ(screen.cursor_col(), c.col) << c.what << "\n" << screen.dump();
        // These cases use keys that can be carried out, so a bell would mean that one was refused.
        EXPECT_EQ(screen.bells(), 0) << c.what;
        vt100_str_fini(s);
    }
}

} // namespace
