#include "clock.h"

#include <gtest/gtest.h>

using tarvex::Clock;

TEST(Clock, FixedClockMovesOnlyWhenAdvanced)
{
    tarvex::FixedClockScope scope(1'000'000);
    EXPECT_EQ(Clock::nowMs(), 1'000'000);
    Clock::advanceMs(121'000);
    EXPECT_EQ(Clock::nowSecs(), 1'121);
    EXPECT_EQ(Clock::nowUtc().toMSecsSinceEpoch(), 1'121'000);
}

TEST(Clock, ScopeGivesTheSystemClockBack)
{
    { tarvex::FixedClockScope scope(5); }
    EXPECT_FALSE(Clock::isFixed());
    EXPECT_GT(Clock::nowMs(), 1'600'000'000'000LL);
}
