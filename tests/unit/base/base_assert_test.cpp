// The assertion form: the exact message with the fixed site number, through
// the platform's fatal stop.
#include "kes_assert.h"

#include <gtest/gtest.h>

namespace
{

TEST(AssertDeathTest, MessageNamesSourceAndFixedSite)
{
    EXPECT_EXIT(kes::assert_that(false, KES_ASSERT_SOURCE_VT100, KES_ASSERT_VT100_NO_TEXT),
                testing::ExitedWithCode(1), "^\\*\\*\\* ASSERT in vt100 at 132\n$");
    EXPECT_EXIT(kes::assert_fail(KES_ASSERT_SOURCE_FARCALL, KES_ASSERT_FARCALL_NO_LOOP),
                testing::ExitedWithCode(1), "^\\*\\*\\* ASSERT in farcall at 328\n$");
}

TEST(Assert, HoldingConditionGoesOn)
{
    kes::assert_that(true, KES_ASSERT_SOURCE_VT100, KES_ASSERT_VT100_NO_TEXT);
    SUCCEED();
}

} // namespace
