/*
 * Checks that the date clock and the monotonic clock can each be frozen by a scope, moved by hand
 * without touching the other, and returned to the system when the scope ends.
 */
#include "clock.h"

#include <gtest/gtest.h>

using tarvex::Clock;

TEST(Clock, FixedClockMovesOnlyWhenAdvanced)
{
    tarvex::FixedClockScope scope(1'000'000);
    EXPECT_EQ(Clock::nowMs(), 1'000'000);
    Clock::advanceMs(121'000);
    // 1'000'000 + 121'000 is 1'121'000 ms, hence 1'121 s.
    EXPECT_EQ(Clock::nowSecs(), 1'121);
    EXPECT_EQ(Clock::nowUtc().toMSecsSinceEpoch(), 1'121'000);
}

TEST(Clock, ScopeGivesTheSystemClockBack)
{
    { tarvex::FixedClockScope scope(5); }
    EXPECT_FALSE(Clock::isFixed());
    // A leftover 5 would fail here, as would a machine dated before September 2020.
    EXPECT_GT(Clock::nowMs(), 1'600'000'000'000LL);
}

TEST(Clock, TheTwoClocksMoveApart)
{
    tarvex::FixedClockScope date(1'000'000);
    tarvex::FixedMonotonicScope monotonic(50);
    Clock::advanceMs(86'400'000);
    EXPECT_EQ(Clock::monotonicMs(), 50) << "a step of the date does not move the monotonic clock";
    Clock::advanceMonotonicMs(7);
    EXPECT_EQ(Clock::monotonicMs(), 57);
    EXPECT_EQ(Clock::nowMs(), 87'400'000) << "nor the other way round";
}

TEST(Clock, MonotonicScopeGivesTheSystemClockBack)
{
    qint64 frozen = 0;
    {
        tarvex::FixedMonotonicScope scope;
        frozen = Clock::monotonicMs();
        EXPECT_TRUE(Clock::isMonotonicFixed());
    }
    EXPECT_FALSE(Clock::isMonotonicFixed());
    // Equality passes because both reads can fall within the same millisecond.
    EXPECT_GE(Clock::monotonicMs(), frozen);
}
