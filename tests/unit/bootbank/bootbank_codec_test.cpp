// The byte-buffer codecs on their own: the length checks and bounds that the
// program never reaches with its whole-sized buffers, but a fuzzer or another
// caller does.
#include "bootbank.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Builds a block the decoder accepts: the four magic bytes, then little-endian words of 1, 2, 5
// and 17, and from offset 20 the text "rel" with its terminator. The tests break single bytes of
// it.
std::vector<uint8_t> good_block()
{
    std::vector<uint8_t> b(BOOTBANK_BOOTINFO_SIZE, 0);
    const uint8_t head[20] = {0xDE, 0xFE, 0xED, 0xFE, 1, 0, 0,  0, 2, 0,
                              0,    0,    5,    0,    0, 0, 17, 0, 0, 0};
    std::memcpy(b.data(), head, sizeof head);
    std::memcpy(b.data() + 20, "rel", 4);
    return b;
}

// The checks run in the order length, magic, layout. Rows that break two things at once pin which
// error wins: 8 bytes with a wrong magic is still BOOTBANK_ERR_SHORT.
TEST(BootbankBootinfoDecode, ChecksInOrder)
{
    struct Row {
        const char *name;
        size_t len;
        uint8_t magic0; // first byte of the magic word
        uint8_t layout; // low byte of info_version
        int result;
    } rows[] = {
        {"good", BOOTBANK_BOOTINFO_SIZE, 0xDE, 1, BOOTBANK_OK},
        {"empty", 0, 0xDE, 1, BOOTBANK_ERR_SHORT},
        {"one_short", BOOTBANK_BOOTINFO_SIZE - 1, 0xDE, 1, BOOTBANK_ERR_SHORT},
        {"short_beats_magic", 8, 0x00, 1, BOOTBANK_ERR_SHORT},
        {"magic", BOOTBANK_BOOTINFO_SIZE, 0xDF, 1, BOOTBANK_ERR_MAGIC},
        {"magic_beats_layout", BOOTBANK_BOOTINFO_SIZE, 0x00, 7, BOOTBANK_ERR_MAGIC},
        {"layout", BOOTBANK_BOOTINFO_SIZE, 0xDE, 2, BOOTBANK_ERR_INFO_VERSION},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> b = good_block();
        b[0] = row.magic0;
        b[4] = row.layout;
        // Shortened last, because the two patches above index bytes that a row of length 0 no
        // longer has.
        b.resize(row.len);
        struct bootloader_info info;
        EXPECT_EQ(bootbank_bootinfo_decode(b.data(), b.size(), &info), row.result);
    }
    struct bootloader_info info;
    // With no bytes at all the length check must answer before the pointer is read.
    EXPECT_EQ(bootbank_bootinfo_decode(nullptr, 0, &info), BOOTBANK_ERR_SHORT);
}

TEST(BootbankBootinfoFormat, TextBoundedAndSpaceChecked)
{
    std::vector<uint8_t> b = good_block();
    // The formatter has to stop at the end of the field here, as there is no zero byte to stop it.
    std::memset(b.data() + 20, 'x', BOOTBANK_BOOTINFO_TEXT_SIZE); // no terminator at all
    struct bootloader_info info;
    ASSERT_EQ(bootbank_bootinfo_decode(b.data(), b.size(), &info), BOOTBANK_OK);
    // INT32_MIN is the widest 32-bit number in decimal, 11 characters with its sign. The double
    // dash in the expected line is the separator before the build number followed by that sign.
    info.major = INT32_MIN;
    info.minor = INT32_MIN;
    info.build = INT32_MIN;

    // The widest line there is still fits the documented room.
    char text[BOOTBANK_VERSION_TEXT_MAX];
    int n = bootbank_bootinfo_format(&info, text, sizeof text);
    std::string want = "Bootloader version -2147483648.-2147483648--2147483648 " +
                       std::string(BOOTBANK_BOOTINFO_TEXT_SIZE, 'x') + "\n";
    EXPECT_EQ(std::string(text), want);
    EXPECT_EQ(n, int(want.size()));

    char small[16];
    // A line that does not fit is refused whole: the buffer becomes an empty string, not a cut
    // line.
    EXPECT_EQ(bootbank_bootinfo_format(&info, small, sizeof small), BOOTBANK_ERR_SPACE);
    EXPECT_STREQ(small, "");

    // So does a text of control bytes alone, each shown as four characters.
    std::memset(info.text, 0x1b, sizeof info.text);
    n = bootbank_bootinfo_format(&info, text, sizeof text);
    want = "Bootloader version -2147483648.-2147483648--2147483648 ";
    for (size_t i = 0; i < sizeof info.text; i++)
        want += "\\x1b";
    EXPECT_EQ(std::string(text), want + "\n");
    // One more than want, which lacks the line feed here; the terminator is not counted.
    EXPECT_EQ(n, int(want.size() + 1));
}

TEST(BootbankMetaFormat, WidestFitsAndSpaceChecked)
{
    std::vector<uint8_t> raw(BOOTBANK_META_SIZE, 0xff);
    struct bootbank_meta meta;
    EXPECT_EQ(bootbank_meta_decode(raw.data(), raw.size() - 1, &meta), BOOTBANK_ERR_SHORT);
    ASSERT_EQ(bootbank_meta_decode(raw.data(), raw.size(), &meta), BOOTBANK_OK);
    // All-ones bytes read as a signed number would be just -1, two characters, so the widest
    // version is set by hand.
    meta.gen.version = INT32_MIN;

    char text[BOOTBANK_SHOW_TEXT_MAX];
    int n = bootbank_meta_format(&meta, text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(size_t(n), std::strlen(text));
    EXPECT_NE(std::string(text).find(" version     -2147483648\n"), std::string::npos);

    // n leaves out the terminator, so this buffer would hold the characters but not the closing
    // zero. That must count as too small.
    std::vector<char> tight(static_cast<size_t>(n)); // one byte short of the terminator
    EXPECT_EQ(bootbank_meta_format(&meta, tight.data(), tight.size()), BOOTBANK_ERR_SPACE);
    EXPECT_EQ(tight[0], '\0');
}

TEST(BootbankStore, OnlyTheFlagsWordOfTheSector)
{
    std::vector<uint8_t> raw(BOOTBANK_META_SIZE);
    // Neighbouring bytes differ, so the comparisons of the whole sector show bytes that were
    // shifted or written in the wrong place.
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = uint8_t(i * 7 + 1);
    const std::vector<uint8_t> before = raw;

    // Sets 0 and 3 are both out of range, and the short lengths are refused too. The four failures
    // share one comparison afterwards: a refused store must leave every byte alone.
    EXPECT_EQ(bootbank_set_flags_store(raw.data(), raw.size(), 0, 1), BOOTBANK_ERR_SET);
    EXPECT_EQ(bootbank_set_flags_store(raw.data(), raw.size(), 3, 1), BOOTBANK_ERR_SET);
    EXPECT_EQ(bootbank_set_flags_store(raw.data(), raw.size() - 1, 2, 1), BOOTBANK_ERR_SHORT);
    EXPECT_EQ(bootbank_gen_flag_store(raw.data(), raw.size() - 1, 1), BOOTBANK_ERR_SHORT);
    EXPECT_EQ(raw, before);

    // The flags word of set 2 starts at offset 1024 and is stored little-endian, so 0x04030201
    // becomes the bytes 1, 2, 3, 4.
    EXPECT_EQ(bootbank_set_flags_store(raw.data(), raw.size(), 2, 0x04030201u), 2);
    std::vector<uint8_t> want = before;
    want[1024] = 1;
    want[1025] = 2;
    want[1026] = 3;
    want[1027] = 4;
    EXPECT_EQ(raw, want);
}

} // namespace
