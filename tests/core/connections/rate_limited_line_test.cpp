// A rate-limited line counts every event in some line: those folded after a line are written
// once its interval ends on the monotonic clock, with no later event to carry them.
#include "rate_limited_line.h"

#include "clock.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <vector>

using tarvex::Clock;
using tarvex::RateLimitedLine;

TEST(RateLimitedLine, SixCutsAreToldInTwoLinesThoughNoSeventhComes)
{
    tarvex::FixedMonotonicScope clock(1000);
    std::vector<qint64> lines;
    constexpr qint64 kIntervalMs = 50;
    RateLimitedLine line(kIntervalMs, [&lines](qint64 count) { lines.push_back(count); });
    for (int i = 0; i < 6; ++i)
        line.event();
    EXPECT_EQ(lines, std::vector<qint64>{1}) << "the first at once, the rest folded";

    Clock::advanceMonotonicMs(kIntervalMs - 1);
    line.flush();
    EXPECT_EQ(lines, std::vector<qint64>{1}) << "not before the interval ends";

    // Nothing calls it from here: its own timer writes the folded count once the clock says so.
    Clock::advanceMonotonicMs(1);
    ASSERT_TRUE(testenv::waitUntil([&] { return lines.size() == 2; }, 5000));
    EXPECT_EQ(lines, (std::vector<qint64>{1, 5}));

    line.event();
    Clock::advanceMonotonicMs(kIntervalMs);
    ASSERT_TRUE(testenv::waitUntil([&] { return lines.size() == 3; }, 5000));
    EXPECT_EQ(lines.back(), 1);
}

TEST(RateLimitedLine, AFlushPendingWhenTheLineGoesWritesNothing)
{
    tarvex::FixedMonotonicScope clock(1000);
    int written = 0;
    {
        RateLimitedLine line(1, [&written](qint64) { ++written; });
        line.event();
        line.event();
    }
    Clock::advanceMonotonicMs(10);
    testenv::processEventsFor(50);
    EXPECT_EQ(written, 1);
}
