// Owners: a descriptor is closed exactly once, by its last owner; hex digits
// at the edges of their ranges.
#include "kes_fd.h"
#include "kes_hex.h"
#include "kes_owners.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

namespace
{

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. It speaks about the
// number, not the file: once closed, a number can be handed out again, so nothing may be opened
// between a close and this check.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int open_null()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(Fd, ClosedByTheLastOwnerOnly)
{
    int raw = open_null();
    ASSERT_GE(raw, 0);
    {
        kes::Fd a(raw);
        kes::Fd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        kes::Fd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(Fd, ReleaseResetAndClose)
{
    int raw = open_null();
    {
        kes::Fd a(raw);
        EXPECT_EQ(a.release(), raw);
        EXPECT_FALSE(a.valid());
    }
    EXPECT_TRUE(is_open(raw)); // released: the caller owns it

    // raw is still open at this point, so other is sure to get a different number and the two
    // checks below cannot be mixed up.
    int other = open_null();
    {
        kes::Fd a(raw);
        a.reset(other); // closes the first
        EXPECT_FALSE(is_open(raw));
        EXPECT_EQ(a.close(), 0);
        EXPECT_FALSE(is_open(other));
        errno = 0;
        EXPECT_EQ(a.close(), -1); // owns none
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(Owners, FreeAndFclose)
{
    kes::FreePtr<char> text(strdup("owned"));
    EXPECT_STREQ(text.get(), "owned");
    kes::FilePtr f(std::fopen("/dev/null", "re"));
    ASSERT_TRUE(f);
    // The number has to be read before the reset, since the FILE is gone afterwards.
    int fd = fileno(f.get());
    f.reset();
    EXPECT_FALSE(is_open(fd));
}

// The refused characters sit directly beside the ranges: '/' and ':' around the decimal digits,
// '@' and 'G' around the upper case, '`' and 'g' around the lower. '\xff' is negative where char
// is signed.
TEST(Hex, DigitsAndTheirNeighbours)
{
    struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},
        {'A', 10}, {'F', 15}, {'/', -1}, {':', -1},
        {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1},
        {' ', -1}, {0, -1},   {'x', -1}, {'\xff', kes::kNotHex},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kes::hex_digit(c.c), c.value) << "character " << int(c.c);
    // "" is one byte long: the sanitizer build sees a read past it.
    struct {
        // "fF" gives 15 * 16 + 15 = 255, so the cases may be mixed within one byte.
        const char *text;
        int value;
    } bytes[] = {{"fF", 255},          {"0a", 10},          {"00", 0},         {"g0", kes::kNotHex},
                 {"0g", kes::kNotHex}, {"7", kes::kNotHex}, {"", kes::kNotHex}};
    for (const auto &b : bytes)
        EXPECT_EQ(kes::hex_byte(b.text), b.value) << '"' << b.text << '"';
}

} // namespace
