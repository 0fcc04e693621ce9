// The bound on log lines about outside events: what passes, what is counted,
// and that the count is told once, in a later window.
#include "kes_log_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct Event {
    time_t at;
    bool logged;
    int unlogged;
};

TEST(LogWindow, LinesPastTheBoundAreCountedAndToldOnceLater)
{
    kes::LogWindow window(2, 10);
    const std::vector<Event> events = {
        {100, true, 0},
        {101, true, 0},
        {102, false, 0},
        {109, false, 0},
        // A new window: the two not logged are told with its first line.
        {110, true, 2},
        {111, true, 0},
        // Within the bound: nothing to tell in the next window.
        {125, true, 0},
        {126, true, 0},
        {127, false, 0},
        // Long after: the one left over is told all the same.
        {1000, true, 1},
        {1001, true, 0},
    };
    for (const Event &e : events) {
        int unlogged = -1;
        EXPECT_EQ(window.admit(e.at, &unlogged), e.logged) << "at " << e.at;
        EXPECT_EQ(unlogged, e.unlogged) << "at " << e.at;
    }
}

// What was counted is told once, at once when asked for, and not again with
// the next window; lines stay bounded within the window all the same.
TEST(LogWindow, TheCountIsToldWhenAskedFor)
{
    kes::LogWindow window(2, 10);
    int unlogged = -1;
    EXPECT_EQ(window.take_unlogged(), 0);
    for (time_t at : {100, 101})
        EXPECT_TRUE(window.admit(at, &unlogged));
    for (time_t at : {102, 103, 104})
        EXPECT_FALSE(window.admit(at, &unlogged));
    EXPECT_EQ(window.take_unlogged(), 3);
    EXPECT_EQ(window.take_unlogged(), 0);
    EXPECT_FALSE(window.admit(105, &unlogged));
    EXPECT_EQ(window.take_unlogged(), 1);
    EXPECT_TRUE(window.admit(110, &unlogged));
    EXPECT_EQ(unlogged, 0);
}

} // namespace
