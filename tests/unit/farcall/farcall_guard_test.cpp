// The password guard: lockout of a number after wrong passwords, the
// global bound on wrong passwords per window and the bounded table, on
// times given by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "farcall_guard.h"

namespace
{

constexpr uint64_t kLockout = FARCALL_LOCKOUT_MS;
constexpr uint64_t kWindow = FARCALL_GUESS_WINDOW_MS;

class Guard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        unsetenv("FARCALL_TIME_SCALE");
        farcall_guard_reset();
    }
    void TearDown() override { farcall_guard_reset(); }
};

TEST_F(Guard, NumberLockedOutAfterItsFailuresUntilTheLockoutEnds)
{
    for (int i = 1; i < FARCALL_GUESS_FAILURES; i++)
        EXPECT_EQ(0, farcall_guess_failed("+4911", uint64_t(i)));
    EXPECT_EQ(FARCALL_GUESS_ALLOWED, farcall_guess_allowed("+4911", 10));
    EXPECT_EQ(1, farcall_guess_failed("+4911", 10));
    const uint64_t locked_at = 10;
    // Locked out, the right password included; other numbers are not.
    EXPECT_EQ(FARCALL_GUESS_LOCKED_OUT, farcall_guess_allowed("+4911", locked_at + 1));
    EXPECT_EQ(FARCALL_GUESS_LOCKED_OUT, farcall_guess_allowed("+4911", locked_at + kLockout - 1));
    EXPECT_EQ(FARCALL_GUESS_ALLOWED, farcall_guess_allowed("+4922", locked_at + 1));
    EXPECT_EQ(FARCALL_GUESS_ALLOWED, farcall_guess_allowed("", locked_at + 1));
    // Afterwards it starts afresh: one failure does not lock it again.
    EXPECT_EQ(FARCALL_GUESS_ALLOWED, farcall_guess_allowed("+4911", locked_at + kLockout));
    EXPECT_EQ(0, farcall_guess_failed("+4911", locked_at + kLockout));
}

TEST_F(Guard, RightPasswordOrTimeForgetsEarlierFailures)
{
    const int n = FARCALL_GUESS_FAILURES - 1;
    for (int i = 0; i < n; i++)
        farcall_guess_failed("+4911", 0);
    farcall_guess_succeeded("+4911");
    for (int i = 0; i < n; i++)
        EXPECT_EQ(0, farcall_guess_failed("+4911", kWindow));
    // Failures a lockout's time apart never add up to a lockout.
    EXPECT_EQ(0, farcall_guess_failed("+4911", kWindow + kLockout));
    EXPECT_EQ(FARCALL_GUESS_ALLOWED, farcall_guess_allowed("+4911", kWindow + kLockout));
}

// Guesses from ever new numbers: past the bound every check waits for the
// next window, whoever asks.
TEST_F(Guard, GlobalBoundOfWrongPasswordsPerWindow)
{
    for (int i = 0; i < FARCALL_GUESSES_PER_WINDOW; i++) {
        const std::string number = "+49" + std::to_string(i);
        ASSERT_EQ(FARCALL_GUESS_ALLOWED, farcall_guess_allowed(number.c_str(), 100));
        farcall_guess_failed(number.c_str(), 100);
    }
    EXPECT_EQ(FARCALL_GUESS_BOUND, farcall_guess_allowed("+4999", 101));
    EXPECT_EQ(FARCALL_GUESS_BOUND, farcall_guess_allowed("+490", 100 + kWindow - 1));
    EXPECT_EQ(FARCALL_GUESS_ALLOWED, farcall_guess_allowed("+4999", 100 + kWindow));
}

// The table of numbers is bounded: past it the number whose last failure is
// oldest is forgotten, and the newer ones are kept.
TEST_F(Guard, TableDropsTheOldestNumber)
{
    const int n = FARCALL_GUESS_FAILURES - 1;
    for (int i = 0; i < n; i++) {
        farcall_guess_failed("+4900", 0);
        farcall_guess_failed("+4901", 1);
    }
    for (int i = 0; i < FARCALL_GUARD_NUMBERS - 1; i++)
        farcall_guess_failed(("+1" + std::to_string(i)).c_str(), uint64_t(2 + i));
    // "+4900" made room for the last of them; "+4901" is still counted.
    EXPECT_EQ(1, farcall_guess_failed("+4901", 1000));
    EXPECT_EQ(0, farcall_guess_failed("+4900", 1000));
}

} // namespace
