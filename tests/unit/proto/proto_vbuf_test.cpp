/*
 * Pins the record format of value buffers from both ends: kes_config_vbuf_add appends a record and
 * returns the new total length, and kes_config_vbuf_parse walks the records, calling back for each
 * good one. A record is a 12-byte header (type byte, status byte, two zero bytes, name size, value
 * length), then the name and the value, each filled up to a multiple of 4. Most tests log the
 * callbacks through record_cb into a Walk. Since add may move the block, the raw pointer goes to
 * an owning Buf only after the last add.
 */
#include "config_vbuf.h"
#include "kes_owners.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Buf = kes::FreePtr<char>;

// Name and value are copies, so they can be checked without the buffer. value_offset is the
// distance from Walk::base and shows that the walker passes a pointer into the buffer itself.
struct Seen {
    unsigned type;
    std::string name;
    std::string value;
    unsigned value_len;
    int status;
    ptrdiff_t value_offset;
};

// Set base to the start of the buffer before the walk if offsets matter; while it is null, each
// offset is recorded as 0.
struct Walk {
    const char *base = nullptr;
    std::vector<Seen> items;
    std::vector<int> results; // what the k-th call returns
};

// Logs the record, then returns the result scripted for it, or 0 once results has run out. The
// value is copied by length because it may contain zero bytes; the name relies on its terminator.
int record_cb(void *ctx, unsigned type, const char *name, const void *value, unsigned value_len,
              int status)
{
    auto *w = static_cast<Walk *>(ctx);
    const auto *v = static_cast<const char *>(value);
    w->items.push_back(
        {type, name, std::string(v, value_len), value_len, status, w->base ? v - w->base : 0});
    size_t k = w->items.size() - 1;
    return k < w->results.size() ? w->results[k] : 0;
}

// memcpy reads the field in the machine's byte order without needing p to be aligned.
uint32_t u32_at(const char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

// The writer's layout, byte for byte, and what the walker hands back.
TEST(ConfigVbuf, AddLayoutAndWalk)
{
    // expect_name_size includes the terminator and the fill: "kescfg.a" needs 9 bytes and takes
    // 12, an empty name takes 4. len goes into the header unrounded, and only expect_len counts
    // the value's fill.
    struct Case {
        const char *what;
        const char *prefix;
        int type;
        const char *name;
        std::string value; // empty with null_value: no value given
        bool null_value;
        unsigned len;
        int status;
        unsigned expect_len;
        uint32_t expect_name_size;
        const char *expect_name;
        unsigned char expect_status_byte;
    };
    // Type and status each keep just their low byte: 0x1203 is stored as 3, 0x7f02 as 2 and -5 as
    // 0xfb. For "5-byte value" the total is 12 + 4 + 8 = 24.
    const Case cases[] = {
        {"int item x", nullptr, 3, "x", std::string("\x0c\0\0\0", 4), false, 4, 0, 20, 4, "x", 0},
        {"prefix name", "kescfg", 2, "a", "v", false, 1, 0, 12 + 12 + 4, 12, "kescfg.a", 0},
        {"empty name", nullptr, 1, "", "", false, 0, 0, 16, 4, "", 0},
        {"5-byte value", nullptr, 1, "abc", "12345", false, 5, 0, 12 + 4 + 8, 4, "abc", 0},
        {"null value len 8", nullptr, 1, "abcd", "", true, 8, 0, 12 + 8 + 8, 8, "abcd", 0},
        {"status -5", nullptr, 3, "s", std::string(4, '\0'), false, 4, -5, 20, 4, "s", 0xfb},
        {"type low byte", nullptr, 0x1203, "t", "", false, 0, 0x7f02, 16, 4, "t", 0x02},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char *raw = nullptr;
        unsigned len =
            kes_config_vbuf_add(&raw, 0, c.prefix, c.type, c.name,
                                c.null_value ? nullptr : c.value.data(), c.len, c.status);
        // Owned before the first ASSERT, so that a wrong length does not leak the block.
        Buf buf(raw);
        ASSERT_EQ(c.expect_len, len);
        EXPECT_EQ(static_cast<unsigned char>(c.type & 0xff), static_cast<unsigned char>(raw[0]));
        EXPECT_EQ(c.expect_status_byte, static_cast<unsigned char>(raw[1]));
        EXPECT_EQ(0, raw[2]);
        EXPECT_EQ(0, raw[3]);
        EXPECT_EQ(c.expect_name_size, u32_at(raw + 4));
        EXPECT_EQ(c.len, u32_at(raw + 8));
        EXPECT_STREQ(c.expect_name, raw + 12);
        // Starts at the terminator, so an unterminated name fails here as well.
        for (size_t i = 12 + std::strlen(c.expect_name); i < 12 + c.expect_name_size; i++)
            EXPECT_EQ(0, raw[i]) << "name fill at " << i;
        if (!c.null_value) {
            EXPECT_EQ(0, std::memcmp(raw + 12 + c.expect_name_size, c.value.data(), c.len));
            for (size_t i = 12 + c.expect_name_size + c.len; i < len; i++)
                EXPECT_EQ(0, raw[i]) << "value fill at " << i;
        }

        Walk w;
        w.base = raw;
        EXPECT_EQ(0, kes_config_vbuf_parse(raw, len, record_cb, &w));
        ASSERT_EQ(1u, w.items.size());
        EXPECT_EQ(unsigned(c.type & 0xff), w.items[0].type);
        EXPECT_EQ(c.expect_name, w.items[0].name);
        EXPECT_EQ(c.len, w.items[0].value_len);
        // The status byte comes back sign-extended: 0xfb is delivered as -5.
        EXPECT_EQ(static_cast<int>(static_cast<int8_t>(c.expect_status_byte)), w.items[0].status);
        EXPECT_EQ(ptrdiff_t(12 + c.expect_name_size), w.items[0].value_offset);
    }
}

// A 5-byte value is followed by 3 fill bytes: the second record starts at
// 12 + name_size + 8, and growth is one realloc to the exact length.
TEST(ConfigVbuf, SecondRecordAfterFill)
{
    char *raw = nullptr;
    unsigned len = kes_config_vbuf_add(&raw, 0, nullptr, 1, "abc", "12345", 5, 0);
    // The previous length is the offset of the new record. The first one takes 12 + 4 + 8 = 24
    // bytes; in the second, "db.n" and its terminator are rounded up from 5 to 8.
    len = kes_config_vbuf_add(&raw, len, "db", 3, "n", "\x01\0\0\0", 4, -2);
    Buf buf(raw);
    ASSERT_EQ(24u + 12 + 8 + 4, len);
    EXPECT_EQ(3, raw[24]);
    EXPECT_STREQ("db.n", raw + 24 + 12);

    Walk w;
    w.base = raw;
    EXPECT_EQ(0, kes_config_vbuf_parse(raw, len, record_cb, &w));
    ASSERT_EQ(2u, w.items.size());
    EXPECT_EQ("12345", w.items[0].value);
    EXPECT_EQ("db.n", w.items[1].name);
    EXPECT_EQ(-2, w.items[1].status);
    EXPECT_EQ(24 + 12 + 8, w.items[1].value_offset);
}

// Fill bytes and a value reserved without its bytes are zeroed: the buffer
// leaves the process, and stale heap bytes must not go with it. The record is
// written over a block that holds other bytes.
TEST(ConfigVbuf, FillAndReservedValueAreZeroed)
{
    struct Case {
        const char *what;
        const char *value;
        unsigned len;
        unsigned expect_len;
    };
    const Case cases[] = {
        {"5-byte value", "12345", 5, 12 + 8 + 8},
        {"reserved 8 bytes", nullptr, 8, 12 + 8 + 8},
        {"reserved 5 bytes", nullptr, 5, 12 + 8 + 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char *raw = static_cast<char *>(std::malloc(64));
        ASSERT_NE(nullptr, raw);
        // realloc keeps old contents up to the smaller of the two sizes, so a byte that add skips
        // can still hold 0xa5 and fail the checks below.
        std::memset(raw, 0xa5, 64);
        unsigned len = kes_config_vbuf_add(&raw, 0, nullptr, 1, "abcde", c.value, c.len, 0);
        Buf buf(raw);
        ASSERT_EQ(c.expect_len, len);
        EXPECT_STREQ("abcde", raw + 12);
        // "abcde" and its terminator fill 6 of the 8 name bytes, which leaves 18 and 19 as fill;
        // the value starts at 20.
        for (size_t i = 12 + 6; i < 12 + 8; i++)
            EXPECT_EQ(0, raw[i]) << "name fill at " << i;
        for (size_t i = 12 + 8; i < len; i++) {
            if (c.value && i < 12 + 8 + c.len)
                EXPECT_EQ(c.value[i - 20], raw[i]) << "value at " << i;
            else
                EXPECT_EQ(0, raw[i]) << "value or fill at " << i;
        }
    }
}

// A null buffer with a non-zero offset leaves room for the caller's header.
TEST(ConfigVbuf, HeaderRoomInFront)
{
    char *raw = nullptr;
    unsigned len = kes_config_vbuf_add(&raw, 8, nullptr, 2, "kescfg.a", "hi", 2, 0);
    Buf buf(raw);
    ASSERT_EQ(8u + 12 + 12 + 4, len);
    EXPECT_STREQ("kescfg.a", raw + 8 + 12);
    Walk w;
    // The walker expects a record at its first byte, so the caller has to step over its own 8-byte
    // header and shorten the length to match.
    EXPECT_EQ(0, kes_config_vbuf_parse(raw + 8, len - 8, record_cb, &w));
    ASSERT_EQ(1u, w.items.size());
    EXPECT_EQ("hi", w.items[0].value);
}

TEST(ConfigVbuf, WalkResultIsOrOfCallbacks)
{
    struct Case {
        std::vector<int> results;
        int expect;
    };
    // -2 ends in the bits 1110 and -5 in 1011; ORed together they set every bit, which is -1. A
    // combined result therefore tells that something failed, but not which code it was.
    const Case cases[] = {
        {{}, 0},          // empty walk
        {{0, -5}, -5},    // one failing record
        {{-2, -5}, -1},   // codes combine bitwise
        {{-5, 0, 0}, -5}, // later results do not stop or reset the walk
    };
    for (const Case &c : cases) {
        char *raw = nullptr;
        unsigned len = 0;
        // With no results add is not called at all, and the walk gets a null buffer of length 0.
        for (size_t i = 0; i < c.results.size(); i++)
            len = kes_config_vbuf_add(&raw, len, nullptr, 3, "n", "\0\0\0\0", 4, 0);
        Buf buf(raw);
        Walk w;
        w.results = c.results;
        EXPECT_EQ(c.expect, kes_config_vbuf_parse(raw, len, record_cb, &w));
        EXPECT_EQ(c.results.size(), w.items.size());
    }
}

TEST(ConfigVbuf, EmptyBufferCallsNothing)
{
    Walk w;
    EXPECT_EQ(0, kes_config_vbuf_parse(nullptr, 0, record_cb, &w));
    EXPECT_TRUE(w.items.empty());
}

// Buffers from another process may end anywhere or declare sizes beyond
// their end. Each case is copied into a block of exactly its length, so that
// a read past the end shows under AddressSanitizer; the walk delivers the
// good records in front and reports the broken tail.
TEST(ConfigVbuf, MalformedTailsStopTheWalk)
{
    char *raw = nullptr;
    unsigned good_len = kes_config_vbuf_add(&raw, 0, nullptr, 3, "good", "\x07\0\0\0", 4, 0);
    Buf good(raw);
    const std::string first(raw, good_len);

    // Builds a record whose declared sizes need not agree with its body.
    auto record = [](uint32_t name_size, uint32_t value_len, const std::string &body) {
        std::string r(12, '\0');
        r[0] = 2;
        std::memcpy(&r[4], &name_size, 4);
        std::memcpy(&r[8], &value_len, 4);
        return r + body;
    };
    struct Case {
        const char *what;
        std::string tail;
    };
    // Several sizes are chosen to wrap in 32-bit arithmetic: 12 + 0xfffffffc gives 8, 0xffffffff
    // rounded up to a multiple of 4 gives 0, and 0x80000000 twice adds up to 0. A bounds check on
    // such sums would pass, so each size has to be held against the bytes that remain. A name size
    // of zero is refused because it has no room for the terminator.
    const Case cases[] = {
        {"one byte", std::string(1, '\x02')},
        {"five bytes", std::string(5, '\0')},
        {"eleven bytes", std::string(11, '\0')},
        {"header only, name size 4", record(4, 0, "")},
        {"name field cut", record(8, 0, std::string("abcd", 4))},
        {"name size huge", record(0xfffffffcu, 0, std::string("ab\0\0", 4))},
        {"value cut", record(4, 8,
                             std::string("ab\0\0"
                                         "1234",
                                         8))},
        {"value length huge", record(4, 0xffffffffu, std::string("ab\0\0", 4))},
        {"sizes overflow together", record(0x80000000u, 0x80000000u, std::string("ab\0\0", 4))},
        {"name without terminator", record(4, 0, "abcd")},
        {"name size zero", record(0, 0, "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = first + c.tail;
        std::unique_ptr<char[]> exact(new char[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        Walk w;
        // The good record's callback returns 4, yet the walk is expected to return the malformed
        // code itself.
        w.results = {4};
        EXPECT_EQ(KES_CONFIG_VBUF_MALFORMED,
                  kes_config_vbuf_parse(exact.get(), unsigned(bytes.size()), record_cb, &w));
        ASSERT_EQ(1u, w.items.size());
        EXPECT_EQ("good", w.items[0].name);
    }
}

// The last record's value fill may be missing from a buffer that ends right
// after the value: that is not a broken record.
TEST(ConfigVbuf, MissingFinalFillIsAccepted)
{
    char *raw = nullptr;
    unsigned len = kes_config_vbuf_add(&raw, 0, nullptr, 1, "b", "12345", 5, 0);
    Buf buf(raw);
    // The full record is 12 + 4 + 8 = 24 bytes; without its 3 fill bytes it ends at 21, right
    // after the '5'.
    std::unique_ptr<char[]> exact(new char[len - 3]);
    std::memcpy(exact.get(), raw, len - 3);
    Walk w;
    EXPECT_EQ(0, kes_config_vbuf_parse(exact.get(), len - 3, record_cb, &w));
    ASSERT_EQ(1u, w.items.size());
    EXPECT_EQ("12345", w.items[0].value);
}

TEST(ConfigVbufDeathTest, BufferThatCannotGrowStops)
{
    // The new length would be UINT_MAX - 16 + 12 + 4 + 64, which wraps to 63 in 32 bits, so
    // growing to it would give a block far too small. The text is a regular expression matched
    // against the child process's stderr, including the number at its end.
    EXPECT_DEATH(
        {
            char *raw = nullptr;
            kes_config_vbuf_add(&raw, UINT_MAX - 16, nullptr, 1, "n", nullptr, 64, 0);
        },
        "\\*\\*\\* ASSERT in config_vbuf at 42");
}
