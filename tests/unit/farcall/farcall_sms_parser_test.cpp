// The message file reader, on small files written for each case.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sms.h"
#include "test_support.h"

namespace
{

struct ParseCase {
    const char *name;
    std::string file;
    int result;
    std::string from; // checked only on success
    std::string body; // checked only on success
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kNumber70(70, '7');

class ParseSms : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseSms, Table)
{
    const ParseCase &c = GetParam();
    testsupport::TempDir dir;
    std::string path = dir.file("msg");
    testsupport::write_file(path, c.file);
    sms_t sms;
    std::memset(&sms, 0x5a, sizeof sms);
    ASSERT_EQ(c.result, parse_sms(path.c_str(), &sms));
    EXPECT_EQ('\0', sms.from[SMS_FROM_SIZE - 1]);
    EXPECT_EQ('\0', sms.body[SMS_BODY_SIZE - 1]);
    if (c.result != SMS_PARSE_OK) return;
    EXPECT_EQ(c.from, std::string(sms.from));
    EXPECT_EQ(c.body, std::string(sms.body));
}

const ParseCase kCases[] = {
    {"plain", "From: +4912345\nSent: 24-05-17 10:20:30\n\nHello\n", 0, "+4912345", "Hello\n"},
    {"crlf", "From: 123\r\nSent: 24-05-17 10:20:30\r\n\r\nHello\r\n", 0, "123", "Hello\r\n"},
    {"no_header_end", "From: 1\nSent: 24-05-17 10:20:30\n", -1, "", ""},
    {"header_end_last", "From: 1\n\n", -1, "", ""},
    {"empty_file", "", -1, "", ""},
    {"two_char_line_ends_header", "From: 1\nx\nBody\n", 0, "1", "Body\n"},
    {"three_char_line_is_header", "From: 1\nxy\n\nBody\n", 0, "1", "Body\n"},
    {"starts_with_empty_line", "\nFrom: 123\nmore\n", 0, "", "From: 123\n"},
    {"blank_header_line", "From: 1\n   \n\nHi\n", -1, "", ""},
    {"number_of_70", "From: " + kNumber70 + "\n\nHi\n", 0, std::string(60, '7'), "Hi\n"},
    {"from_alone", "From:\n\nHi\n", 0, "", "Hi\n"},
    {"from_blank_rest", "From:   \n\nHi\n", 0, "", "Hi\n"},
    {"from_first_word_only", "From:   +49 123\n\nHi\n", 0, "+49", "Hi\n"},
    {"later_key_wins", "From: 1\nFrom: 2\n\nB\n", 0, "2", "B\n"},
    {"unknown_keys", "X-Foo: bar\nFrom: 5\nSubject: x y z\nfrom: 9\n\nHi\n", 0, "5", "Hi\n"},
    {"body_500", "From: 1\n\n" + std::string(500, 'b') + "\n", 0, "1", std::string(399, 'b')},
    {"bad_time", "From: 1\nSent: yesterday\nReceived: 99-99-99\n\nHi\n", 0, "1", "Hi\n"},
    {"only_first_body_line", "\nfirst\nsecond\n", 0, "", "first\n"},
    {"body_without_line_end", "From: 1\n\nlast", 0, "1", "last"},
    // A NUL byte does not shorten a line: the header goes on past it.
    {"nul_in_header_line", std::string("From: 1\nX\0YYYYYYYY\n\nBody\n", 25), 0, "1", "Body\n"},
    {"nul_first_in_header_line", std::string("From: 1\n\0Z\n\nBody\n", 17), -1, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Files, ParseSms, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ParseSmsTime, SentAndReceivedAreRead)
{
    testsupport::TempDir dir;
    std::string path = dir.file("msg");
    testsupport::write_file(path, "Sent: 24-05-17 10:20:30\r\nReceived: 99-12-31 23:59:58\n\nHi\n");
    sms_t sms;
    ASSERT_EQ(SMS_PARSE_OK, parse_sms(path.c_str(), &sms));
    EXPECT_EQ(124, sms.sent.tm_year);
    EXPECT_EQ(4, sms.sent.tm_mon);
    EXPECT_EQ(17, sms.sent.tm_mday);
    EXPECT_EQ(10, sms.sent.tm_hour);
    EXPECT_EQ(20, sms.sent.tm_min);
    EXPECT_EQ(30, sms.sent.tm_sec);
    EXPECT_EQ(99, sms.received.tm_year);
    EXPECT_EQ(11, sms.received.tm_mon);
    EXPECT_EQ(31, sms.received.tm_mday);
    EXPECT_EQ(58, sms.received.tm_sec);
}

TEST(ParseSmsTime, KeyWithoutTextKeepsTheEarlierTime)
{
    testsupport::TempDir dir;
    std::string path = dir.file("msg");
    testsupport::write_file(path, "Sent: 24-05-17 10:20:30\nSent:\n\nHi\n");
    sms_t sms;
    ASSERT_EQ(SMS_PARSE_OK, parse_sms(path.c_str(), &sms));
    EXPECT_EQ(124, sms.sent.tm_year);
    EXPECT_EQ(30, sms.sent.tm_sec);
}

TEST(ParseSmsFiles, PathsThatAreNoMessageFile)
{
    testsupport::TempDir dir;
    sms_t sms;
    EXPECT_EQ(SMS_PARSE_FAILED, parse_sms(nullptr, &sms));
    EXPECT_EQ(SMS_PARSE_FAILED, parse_sms(dir.file("missing").c_str(), &sms));
    EXPECT_EQ(SMS_PARSE_FAILED, parse_sms(dir.path().c_str(), &sms));
    // A FIFO nobody writes to would block an ordinary open for good.
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(SMS_PARSE_FAILED, parse_sms(fifo.c_str(), &sms));
    // A device node never ends; a link may name any file farcall can read.
    EXPECT_EQ(SMS_PARSE_FAILED, parse_sms("/dev/zero", &sms));
    const std::string good = dir.file("good");
    testsupport::write_file(good, "From: 42\n\nHi\n");
    ASSERT_EQ(SMS_PARSE_OK, parse_sms(good.c_str(), &sms));
    ASSERT_EQ(0, symlink(good.c_str(), dir.file("link").c_str()));
    EXPECT_EQ(SMS_PARSE_FAILED, parse_sms(dir.file("link").c_str(), &sms));
}

// The size decides before a byte is read: a file one byte past the bound
// is refused even where its first lines would make a message.
TEST(ParseSmsFiles, FileOfBoundedSizeOnly)
{
    testsupport::TempDir dir;
    const std::string head = "From: 42\n\nHi\n";
    for (size_t size : {size_t(SMS_FILE_MAX), size_t(SMS_FILE_MAX) + 1}) {
        SCOPED_TRACE(size);
        std::string path = dir.file("msg");
        testsupport::write_file(path, head + std::string(size - head.size(), 'x'));
        sms_t sms;
        EXPECT_EQ(size <= SMS_FILE_MAX ? SMS_PARSE_OK : SMS_PARSE_FAILED,
                  parse_sms(path.c_str(), &sms));
    }
}

TEST(ParseSmsFiles, LongHeaderLineIsReadInPieces)
{
    // 3 + n + 1 bytes in pieces of 399: the last piece is 9 letters and LF,
    // an unknown word, so the header goes on to its end.
    const size_t n = 399 * 150 + 6;
    testsupport::TempDir dir;
    std::string path = dir.file("msg");
    testsupport::write_file(path, "X: " + std::string(n, 'a') + "\nFrom: 42\n\nHi\n");
    sms_t sms;
    ASSERT_EQ(SMS_PARSE_OK, parse_sms(path.c_str(), &sms));
    EXPECT_STREQ("42", sms.from);
    EXPECT_STREQ("Hi\n", sms.body);
}

TEST(ParseSmsFiles, BinaryFileWithoutLineEnds)
{
    std::string data;
    unsigned x = 12345;
    for (int i = 0; i < SMS_FILE_MAX; i++) {
        x = x * 1103515245u + 12345u;
        char c = char(x >> 16);
        data.push_back(c == '\n' ? 'n' : c);
    }
    testsupport::TempDir dir;
    std::string path = dir.file("msg");
    testsupport::write_file(path, data);
    sms_t sms;
    int rc = parse_sms(path.c_str(), &sms);
    EXPECT_TRUE(rc == SMS_PARSE_OK || rc == SMS_PARSE_FAILED);
    EXPECT_LT(std::strlen(sms.body), size_t(SMS_BODY_SIZE));
    EXPECT_LE(std::strlen(sms.from), size_t(SMS_FROM_MAX));
}

} // namespace
