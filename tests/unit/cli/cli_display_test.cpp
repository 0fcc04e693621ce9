// Item lines, raw dumps and the blob text codec of kescfg_cli.
#include "cli_console.h"
#include "kes_cli.h"
#include "kes_config_types.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Column of the colon after the type name in a readable line.
constexpr size_t kColonColumn = 46;

// Runs one call under its own capture and returns what it printed. The value goes in exactly as
// given, with no terminator added, so a test that wants one must put it in the bytes.
std::string show(const std::string &name, uint32_t type, const std::vector<unsigned char> &value,
                 int mode = 0)
{
    ConsoleCapture console;
    cli_show_item(name.c_str(), type, value.data(), static_cast<uint32_t>(value.size()), mode);
    return console.take();
}

// A short name for the shared template with its vector type fixed. Its result is the four bytes of
// an int item, as the length in the raw header below shows.
constexpr auto int_bytes = &testsupport::int_bytes<std::vector<unsigned char>>;

// The + 1 takes the terminator along, as a stored string item carries it.
std::vector<unsigned char> text_bytes(const char *s)
{
    return {s, s + strlen(s) + 1};
}

TEST(CliDisplay, ReadableLinesOfEveryType)
{
    // The name is filled to 32 characters, so "cfg.a" with its five gets 27 blanks, and one more
    // blank always follows.
    const std::string head = "Item \"cfg.a\"" + std::string(27, ' ') + " ";
    // The type name is set right in six columns. Bytes without a better form follow as B, type,
    // slash and length, both in hex with at least two digits, then groups of four bytes, each
    // closed by a colon. Five bytes of type 0x1234 thus give B1234/05:01020304:05:.
    struct Case {
        uint32_t type;
        std::vector<unsigned char> value;
        std::string tail;
    } cases[] = {
        {KES_CONFIG_TYPE_INT, int_bytes(5), "   int: 5\n"},
        {KES_CONFIG_TYPE_INT, int_bytes(-42), "   int: -42\n"},
        {KES_CONFIG_TYPE_STRING, text_bytes("abc"), "string: \"abc\"\n"},
        // The shown text stops at the length even without a terminator.
        {KES_CONFIG_TYPE_STRING, {'a', 'b', 'c', 'd'}, "string: \"abcd\"\n"},
        {KES_CONFIG_TYPE_STRING, {}, "string: \"\"\n"},
        {KES_CONFIG_TYPE_BLOB, {0x0A, 0x0B, 0x0C}, "  blob: B01/03:0A0B0C:\n"},
        {KES_CONFIG_TYPE_ZERO, {}, "  zero: B00/00:\n"},
        {7, {0xFF}, "   ???: B07/01:FF:\n"},
        {0x1234, {1, 2, 3, 4, 5}, "   ???: B1234/05:01020304:05:\n"},
        // An int item too short to hold an integer shows its bytes.
        {KES_CONFIG_TYPE_INT, {1, 2}, "   int: B03/02:0102:\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show("cfg.a", c.type, c.value), head + c.tail) << "type " << c.type;
}

TEST(CliDisplay, StringCutAtLengthAndAtZero)
{
    ConsoleCapture console;
    const char text[] = "abcdef";
    // The length of 3 ends the text in the middle of the array, where no zero byte stands.
    cli_show_item("s", KES_CONFIG_TYPE_STRING, text, 3, 0);
    EXPECT_NE(console.take().find(": \"abc\"\n"), std::string::npos);
    // Here the zero byte comes before the length of 5 is used up, so whichever end is reached
    // first counts.
    cli_show_item("s", KES_CONFIG_TYPE_STRING, "ab\0cd", 5, 0);
    EXPECT_NE(console.take().find(": \"ab\"\n"), std::string::npos);
}

// Names and values from outside are shown by one rule in every output:
// control bytes, stray bytes and C1 controls as \xHH (line feed, carriage
// return and tab by name), the backslash doubled, UTF-8 text as it is. So
// the text "ab\x1b" and an ESC byte look different, and a name cannot draw
// on the terminal or start a line of its own.
TEST(CliDisplay, NamesAndValuesAreEscapedByOneRule)
{
    // Valid UTF-8 alone is not enough to be shown as it is: the pair c2 9b is well formed but
    // encodes a C1 control, so it is escaped. A lone c3 is a lead byte with nothing after it and
    // is escaped as a stray.
    struct Case {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"plain", "plain"},
        {"ab\\x1b", "ab\\\\x1b"},
        {"ab\x1b", "ab\\x1b"},
        {"\x1b[7mrev", "\\x1b[7mrev"},
        {"a\nItem \"forged\"", "a\\nItem \"forged\""},
        {"\r\t\x7f\x01", "\\r\\t\\x7f\\x01"},
        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"\xff\xc3", "\\xff\\xc3"},
        {"\xc2\x9b"
         "1m",
         "\\xc2\\x9b1m"},                    // C1 CSI
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // surrogate
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cli_escaped(c.raw.c_str()), c.shown) << c.raw;
        // Made from the characters alone, so the value has no terminator and only its length
        // bounds it.
        std::vector<unsigned char> value(c.raw.begin(), c.raw.end());
        std::string name_line = show("n." + c.raw, KES_CONFIG_TYPE_INT, int_bytes(1));
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(name_line.rfind("Item \"n." + c.shown + "\"", 0), 0u) << name_line;
        // The one line feed must be the last character; a name that holds a line feed must not
        // split the line.
        EXPECT_EQ(name_line.find('\n'), name_line.size() - 1) << name_line;
        std::string value_line = show("v", KES_CONFIG_TYPE_STRING, value);
        EXPECT_NE(value_line.find(": \"" + c.shown + "\"\n"), std::string::npos) << value_line;
        // The raw header must use the same escaping. An empty value is enough, since only the
        // start of the header is compared.
        EXPECT_EQ(show("n." + c.raw, KES_CONFIG_TYPE_STRING, {}, CLI_SHOW_RAW)
                      .rfind("Item \"n." + c.shown + "\" type=", 0),
                  0u);
    }
    ConsoleCapture console;
    // A change to type zero without a value is reported as a deletion, and its name is escaped
    // like the others.
    cli_show_change("kescfg.\nItem", KES_CONFIG_TYPE_ZERO, nullptr, 0);
    EXPECT_EQ(console.take(), "Item \"kescfg.\\nItem\" deleted\n");
}

TEST(CliDisplay, FillAlignsTypeColumnUpTo32Characters)
{
    struct Type {
        uint32_t code;
        std::vector<unsigned char> value;
        std::string tail; // type column and value
    } types[] = {
        {KES_CONFIG_TYPE_INT, int_bytes(1), "   int: 1\n"},
        {KES_CONFIG_TYPE_STRING, text_bytes("v"), "string: \"v\"\n"},
        {KES_CONFIG_TYPE_BLOB, {0x01}, "  blob: B01/01:01:\n"},
        {KES_CONFIG_TYPE_ZERO, {}, "  zero: B00/00:\n"},
        {7, {0xFF}, "   ???: B07/01:FF:\n"},
    };
    // The lengths stand on both sides of the limit: 31 leaves one blank of fill, 32 none, and 40
    // is neither filled nor cut.
    for (size_t len : {size_t(5), size_t(31), size_t(32), size_t(40)}) {
        std::string name(len, 'n');
        for (const Type &t : types) {
            std::string line = show(name, t.code, t.value);
            std::string expected =
                "Item \"" + name + "\"" + std::string(len < 32 ? 32 - len : 0, ' ') + " " + t.tail;
            EXPECT_EQ(line, expected) << "name of " << len << ", type " << t.code;
            if (len <= 32) {
                // The column is 6 for the opening, 32 for the filled name, 2 for the quote and the
                // blank, and 6 for the type, so 46. A name of 40 pushes the colon 8 further, hence
                // the condition. The names hold no colon, so the first one found is the right one.
                EXPECT_EQ(line.find(':'), kColonColumn) << "name of " << len << ", type " << t.code;
            }
        }
    }
}

// What the platform's byte dump prints for these bytes.
std::string dump_of(const std::vector<unsigned char> &value)
{
    // Asks the platform itself, so the tests expect whatever layout it prints instead of fixing
    // one here.
    ConsoleCapture console;
    vell_data_display('b', value.data(), value.size(), 0);
    return console.take();
}

TEST(CliDisplay, RawModeDumpsBytesUnderAHeader)
{
    struct Case {
        uint32_t type;
        std::vector<unsigned char> value;
        int mode;
        std::string header;
    } cases[] = {
        // Never the decimal form of an int.
        {KES_CONFIG_TYPE_INT, int_bytes(5), CLI_SHOW_RAW, "Item \"cfg.a\" type=int(3) length=4:\n"},
        // Any mode with the raw bit set is raw.
        {KES_CONFIG_TYPE_STRING, text_bytes("x"), CLI_SHOW_RAW | 1,
         "Item \"cfg.a\" type=string(2) length=2:\n"},
        // Raw mode dumps even a blob short enough to show inline.
        {KES_CONFIG_TYPE_BLOB, {1, 2, 3}, CLI_SHOW_RAW, "Item \"cfg.a\" type=blob(1) length=3:\n"},
        {7, {0xFF}, CLI_SHOW_RAW, "Item \"cfg.a\" type=??\?(7) length=1:\n"},
        {KES_CONFIG_TYPE_ZERO, {}, CLI_SHOW_RAW, "Item \"cfg.a\" type=zero(0) length=0:\n"},
    };
    for (const Case &c : cases) {
        std::string dump = dump_of(c.value);
        // Without this check an empty dump would make the comparison below pass on the header
        // alone. An empty value is exempt, as it may have nothing to dump.
        if (!c.value.empty()) {
            EXPECT_FALSE(dump.empty()) << "type " << c.type;
        }
        EXPECT_EQ(show("cfg.a", c.type, c.value, c.mode), c.header + dump) << "type " << c.type;
    }
}

TEST(CliDisplay, BlobInlineUpTo32BytesThenDump)
{
    std::vector<unsigned char> bytes(32);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i);
    // 32 bytes are the most shown inline: the length reads 20 in hex, followed by eight full
    // groups.
    std::string out = show("cfg.b", KES_CONFIG_TYPE_BLOB, bytes);
    EXPECT_EQ(out, "Item \"cfg.b\"" + std::string(27, ' ') +
                       "   blob: B01/20:00010203:04050607:08090A0B:0C0D0E0F:10111213:14151617:"
                       "18191A1B:1C1D1E1F:\n");

    // One byte more and the readable form dumps the bytes like raw mode.
    bytes.push_back(0x20);
    EXPECT_EQ(show("cfg.b", KES_CONFIG_TYPE_BLOB, bytes),
              "Item \"cfg.b\" type=blob(1) length=33:\n" + dump_of(bytes));
    // The limit depends on the length and not on the type, so an unknown type switches to the dump
    // at the same point.
    EXPECT_EQ(show("cfg.b", 7, bytes), "Item \"cfg.b\" type=??\?(7) length=33:\n" + dump_of(bytes));
}

TEST(CliTypes, FindTypeFallsBackWithTheCode)
{
    const char *names[] = {"zero", "blob", "string", "int"};
    // The table is indexed by the type code itself, so the order of its entries must match the
    // codes. Other tests rely on this when they pick cli_types[1], [2] or [3].
    for (uint32_t code = 0; code < CLI_TYPE_COUNT; code++) {
        const cli_type_t *t = cli_find_type(code);
        EXPECT_EQ(t, &cli_types[code]);
        EXPECT_STREQ(t->name, names[code]);
    }
    // An unknown code is written into one shared entry and that entry is returned. The next
    // unknown lookup overwrites the code, so a caller must not keep the pointer for later.
    const cli_type_t *t = cli_find_type(9999);
    EXPECT_EQ(t, &cli_fallback_type);
    EXPECT_EQ(t->code, 9999u);
    EXPECT_STREQ(t->name, "???");
}

// Each started group is reckoned at nine characters, even a short last one. Five bytes are two
// groups: 7 for the prefix, 18 for the groups and 1 for the terminator make 26, though the text
// itself has only 19 characters. At 25 no group is written and a message, cut to fit, takes their
// place. Smaller buffers cut the message or the prefix.
TEST(CliBlob, DecodeNeedsRoomForEveryStartedGroup)
{
    const unsigned char five[] = {1, 2, 3, 4, 5};
    struct Case {
        uint32_t size;
        std::string text;
    } cases[] = {
        {64, "B01/05:01020304:05:"},
        {26, "B01/05:01020304:05:"},
        {25, "B01/05:*** buffer too sm"},
        {8, "B01/05:"},
        {5, "B01/"},
        {1, ""},
    };
    for (const Case &c : cases) {
        // Guard bytes after the buffer catch a write past its size.
        std::vector<char> buf(c.size + 8, '#');
        cli_decode_blob(buf.data(), c.size, 1, sizeof five, five);
        // Reading the buffer as a C string also depends on the terminator being there, down to
        // size 1, where it is the only byte written.
        EXPECT_EQ(std::string(buf.data()), c.text) << "size " << c.size;
        EXPECT_EQ(std::string(buf.data() + c.size, 8), std::string(8, '#')) << "size " << c.size;
    }
    char buf[32];
    // With a length of 0 the data pointer may be null; only the prefix comes out.
    cli_decode_blob(buf, sizeof buf, 1, 0, nullptr);
    EXPECT_STREQ(buf, "B01/00:");
    const unsigned char high[] = {0xAB, 0xCD, 0xEF, 0x10};
    // The type in the prefix is lower-case hex while the bytes are upper case.
    cli_decode_blob(buf, sizeof buf, 0x1f, 4, high);
    EXPECT_STREQ(buf, "B1f/04:ABCDEF10:");
}

// The text must hold exactly the announced number of bytes, with a colon after every fourth byte
// and after the last. The parser is lenient only at the edges: blanks in front, short header
// numbers, either case of hex digits, and anything after the closing colon. Blanks or signs in
// place of a byte's digits are refused.
TEST(CliBlob, EncodeTable)
{
    struct Case {
        const char *text;
        int result;
        uint32_t type;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"B01/05:01020304:05:", 5, 1, {1, 2, 3, 4, 5}},
        {" B1/1:ff:", 1, 1, {0xFF}},
        {"B01/00:", 0, 1, {}},
        {"B05/02:0102:", 2, 5, {1, 2}},
        {"B01/02:aBcD:trailing", 2, 1, {0xAB, 0xCD}},
        {"B01/04:00000000:", 4, 1, {0, 0, 0, 0}},
        // Malformed: a missing, early or late ':', bad or missing digits.
        {"B01/05:0102030405:", -1, 1, {}},
        {"B01/02:01:02:", -1, 1, {}},
        {"B01/02:0102", -1, 1, {}},
        {"B01/02:0", -1, 1, {}},
        {"B01/02:", -1, 1, {}},
        {"B01/01:0g:", -1, 1, {}},
        {"B01/02: 1 2:", -1, 1, {}},
        {"B01/01:+1:", -1, 1, {}},
        {"B01/01", -1, 1, {}},
        {"B01", -1, 0, {}},
        {"", -1, 0, {}},
        {"01/01:00:", -1, 0, {}},
        {"B01/ffffffff:00:", -1, 1, {}},
    };
    for (const Case &c : cases) {
        uint32_t type = 0;
        uint32_t length = 0;
        unsigned char out[16] = {};
        // This call is given no capacity, so the output has to have room for the length the text
        // announces. Every accepted row stays well below 16 bytes.
        int result = cli_encode_blob(c.text, &type, &length, out);
        EXPECT_EQ(result, c.result) << c.text;
        // After a failure only the result is compared; type, length and bytes then promise nothing
        // to the caller.
        if (c.result < 0) continue;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(length, static_cast<uint32_t>(c.result)) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(out, out + c.result), c.bytes) << c.text;
    }
}

TEST(CliBlob, RoundTripThroughDecode)
{
    // Covers the empty blob, each size of a partial last group, and full groups. The longest text
    // needs 7 + 8 * 9 + 1 = 80 characters, so 128 is enough.
    for (uint32_t n = 0; n <= 32; n++) {
        std::vector<unsigned char> bytes(n);
        for (uint32_t i = 0; i < n; i++)
            bytes[i] = static_cast<unsigned char>(0xF0 ^ (i * 37));
        char text[128];
        cli_decode_blob(text, sizeof text, 0x42, n, bytes.data());
        uint32_t type = 0;
        uint32_t length = 0;
        // One spare byte, so that out is not an empty vector when n is 0.
        std::vector<unsigned char> out(n + 1);
        ASSERT_EQ(cli_encode_blob(text, &type, &length, out.data()), static_cast<int>(n)) << text;
        EXPECT_EQ(type, 0x42u);
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + n), bytes) << text;
    }
}

TEST(CliBlob, TypedEncoderKeepsToCapacityAndRecordsTheType)
{
    unsigned char buf[8];
    memset(buf, '#', sizeof buf);
    // Cleared first, so that the 7 seen below can only come from the call, not from an earlier
    // lookup.
    cli_fallback_type.code = 0;
    // The text announces six bytes but the capacity is four, so it must fail without touching
    // buf[4].
    EXPECT_EQ(cli_encode_blob_typed(&cli_types[1], "B07/06:01020304:0506:", buf, 4), -1);
    EXPECT_EQ(buf[4], '#') << "wrote past the capacity";
    EXPECT_EQ(cli_fallback_type.code, 7u) << "type named by the text, also on failure";

    // The entry handed in is the blob type, yet the type recorded is the 5 that the text names. A
    // caller finds the real type in cli_fallback_type after the call.
    EXPECT_EQ(cli_encode_blob_typed(&cli_types[1], "B05/02:0102:", buf, sizeof buf), 2);
    EXPECT_EQ(cli_fallback_type.code, 5u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);
}

// The prefix sets the base as in C: "010" is octal 8 and "0x10" is 16. Reading stops at the first
// character that does not fit, so "12abc" gives 12, "08" gives 0 because 8 is no octal digit, and
// "0xg" gives the leading 0. A text without one digit fails. The result 4 is the number of bytes
// stored.
TEST(CliEncode, IntTable)
{
    struct Case {
        const char *text;
        int result;
        int32_t value;
    } cases[] = {
        {"010", 4, 8},
        {"0x10", 4, 16},
        {"0X1a", 4, 26},
        {" -0x1f", 4, -31},
        {"-1", 4, -1},
        {"12abc", 4, 12},
        {"08", 4, 0},
        {"0xg", 4, 0},
        {"  7", 4, 7},
        {"+5", 4, 5},
        {"0", 4, 0},
        {"2147483647", 4, INT32_MAX},
        {"-2147483648", 4, INT32_MIN},
        // Beyond 32 bits: no value of the type, neither a wrapped one nor
        // the nearest one.
        {"2147483648", -1, 0},
        {"-2147483649", -1, 0},
        {"4294967296", -1, 0},
        {"1099511627776", -1, 0},
        {"0x100000000", -1, 0},
        {"99999999999", -1, 0},
        {"99999999999999999999999", -1, 0},
        {"abc", -1, 0},
        {"", -1, 0},
        {"x10", -1, 0},
        {"-", -1, 0},
        {"+", -1, 0},
    };
    for (const Case &c : cases) {
        // A filler that no row expects, so a call that reports success without storing a value is
        // noticed.
        int32_t value = 0x5a5a5a5a;
        EXPECT_EQ(cli_encode_int(&cli_types[3], c.text, &value, sizeof value), c.result) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    int32_t value = 0;
    EXPECT_EQ(cli_encode_int(&cli_types[3], "1", &value, 2), -1) << "capacity below 4 bytes";
}

TEST(CliEncode, StringCountsItsTerminator)
{
    char buf[8];
    EXPECT_EQ(cli_encode_string(&cli_types[2], "abc", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "abc");
    // An empty text still takes one byte, its terminator, which keeps it apart from an item of
    // length 0.
    EXPECT_EQ(cli_encode_string(&cli_types[2], "", buf, sizeof buf), 1);
    // A text that is too long is cut and does not fail: seven characters and the terminator fill
    // the eight bytes. The caller cannot tell this from a text that fitted exactly.
    EXPECT_EQ(cli_encode_string(&cli_types[2], "abcdefghij", buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "abcdefg");
}

} // namespace

namespace
{

// The counterpart of show() for the JSON form, which has no mode.
std::string show_json(const std::string &name, uint32_t type,
                      const std::vector<unsigned char> &value)
{
    ConsoleCapture console;
    cli_show_item_json(name.c_str(), type, value.data(), static_cast<uint32_t>(value.size()));
    return console.take();
}

std::string bytes_of(const std::vector<unsigned char> &value)
{
    return std::string(value.begin(), value.end());
}

// Every item is one line holding one JSON object that a JSON parser reads
// back to the same name, type and bytes.
TEST(CliJson, EveryByteSurvivesAParser)
{
    std::vector<unsigned char> all_controls;
    // Starts at 1 because a zero byte would end the text, which has a row of its own below.
    for (int c = 1; c < 0x20; c++)
        all_controls.push_back(static_cast<unsigned char>(c));
    all_controls.push_back(0x7f);
    struct Case {
        uint32_t type;
        std::vector<unsigned char> value;
        // Text that is valid UTF-8 and whole integers come under "value", everything else under
        // "hex". An int item of two bytes therefore falls back to "0102".
        const char *key;       // "value" or "hex"
        nlohmann::json wanted; // the parsed value under key
    } cases[] = {
        {KES_CONFIG_TYPE_STRING, {'o', 'n'}, "value", "on"},
        {KES_CONFIG_TYPE_STRING, {'"', '\\', '/', '\n', '\r', '\t'}, "value", "\"\\/\n\r\t"},
        {KES_CONFIG_TYPE_STRING, all_controls, "value", bytes_of(all_controls)},
        {KES_CONFIG_TYPE_STRING, {0xc3, 0xa9, 0xe2, 0x82, 0xac}, "value", "\xc3\xa9\xe2\x82\xac"},
        {KES_CONFIG_TYPE_STRING, {}, "value", ""},
        // The text ends at its zero byte.
        {KES_CONFIG_TYPE_STRING, {'a', 0x00, 'b'}, "value", "a"},
        // Bytes that are no UTF-8 text as hex.
        {KES_CONFIG_TYPE_STRING, {'a', 0xff, 'b'}, "hex", "61ff62"},
        {KES_CONFIG_TYPE_STRING, {0xc0, 0xaf}, "hex", "c0af"},         // overlong '/'
        {KES_CONFIG_TYPE_STRING, {0xed, 0xa0, 0x80}, "hex", "eda080"}, // surrogate
        {KES_CONFIG_TYPE_STRING, {0xe2, 0x82}, "hex", "e282"},         // cut sequence
        {KES_CONFIG_TYPE_INT, int_bytes(-42), "value", -42},
        {KES_CONFIG_TYPE_INT, {1, 2}, "hex", "0102"},
        {KES_CONFIG_TYPE_BLOB, {0x00, 0xab, 0xff}, "hex", "00abff"},
        {KES_CONFIG_TYPE_ZERO, {}, "hex", ""},
        {9999, {0x01}, "hex", "01"},
    };
    for (const Case &c : cases) {
        std::string out = show_json("kescfg.\"odd\\name", c.type, c.value);
        ASSERT_FALSE(out.empty());
        // The line feed inside a value must be escaped, so the only raw one is the end of the
        // line.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        // The parser throws on malformed text, which fails the test.
        nlohmann::json item = nlohmann::json::parse(out);
        EXPECT_EQ(item.at("name"), "kescfg.\"odd\\name") << out;
        EXPECT_EQ(item.at("type"), cli_find_type(c.type)->name) << out;
        EXPECT_EQ(item.at("code"), c.type) << out;
        EXPECT_EQ(item.at(c.key), c.wanted) << out;
        // Name, type, code and one of the two value keys: "value" and "hex" never appear together.
        EXPECT_EQ(item.size(), 4u) << out;
    }

    // A name with bytes that are no UTF-8: each such byte as the character
    // of its value, so the line is still JSON.
    std::string out = show_json("kescfg.\xff\xc3x\xc3\xa9", KES_CONFIG_TYPE_STRING, {'v'});
    EXPECT_NE(out.find("\"kescfg.\\u00ff\\u00c3x\xc3\xa9\""), std::string::npos) << out;
    EXPECT_EQ(nlohmann::json::parse(out).at("name"), "kescfg.\xc3\xbf\xc3\x83x\xc3\xa9");
}

} // namespace
