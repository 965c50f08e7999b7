// The pace of one client's stream on its own: how long the next request waits after the last
// one, answered, awaited or given up, at a granted frame rate.
#include "stream_pace.h"

#include <gtest/gtest.h>

TEST(StreamPace, FrameIntervalNeverLetsMoreThanFpsRequestsIntoASecond)
{
    struct Case {
        quint32 fps;
        qint64 intervalMs;
    } cases[] = {{1, 1000}, {3, 334}, {10, 100}, {25, 40}, {24, 42}, {0, 1000}};
    for (const Case& c : cases)
        EXPECT_EQ(stream_pace::frameIntervalMs(c.fps), c.intervalMs) << c.fps << " fps";
}

TEST(StreamPace, NextRequestWaitsForTheIntervalAndForTheAwaitedReply)
{
    constexpr qint64 t0 = 1700000000000;
    enum class After { Reply, NoReply, NewSubscription };
    struct Case {
        const char* name;
        quint32 fps;
        After after;     // what followed the request sent at t0
        qint64 elapsed;  // from t0 to the question
        qint64 wait;     // before the next request
        bool overdue;
    } cases[] = {
        {"answered within the interval", 25, After::Reply, 10, 30, false},
        {"answered, interval over", 25, After::Reply, 40, 0, false},
        {"answered late", 25, After::Reply, 900, 0, false},
        {"one frame a second", 1, After::Reply, 999, 1, false},
        {"awaited past the interval", 25, After::NoReply, 40, stream_pace::kReplyTimeoutMs - 40, false},
        {"awaited until the time-out", 25, After::NoReply, stream_pace::kReplyTimeoutMs, 0, true},
        {"subscribed anew at once", 25, After::NewSubscription, 0, 40, false},
        {"subscribed anew later", 1, After::NewSubscription, 600, 400, false},
        {"clock set back", 25, After::Reply, -5000, 0, false},
        {"clock set back, awaited", 25, After::NoReply, -5000, 0, true},
    };
    for (const Case& c : cases) {
        stream_pace pace;
        EXPECT_EQ(pace.waitBeforeRequest(t0, c.fps), 0) << c.name << ": the first request goes at once";
        pace.requestSent(t0);
        if (c.after == After::Reply)
            pace.replyArrived();
        else if (c.after == After::NewSubscription)
            pace.giveUpRequest();
        EXPECT_EQ(pace.awaitingReply(), c.after == After::NoReply) << c.name;
        EXPECT_EQ(pace.waitBeforeRequest(t0 + c.elapsed, c.fps), c.wait) << c.name;
        EXPECT_EQ(pace.replyOverdue(t0 + c.elapsed), c.overdue) << c.name;
    }
}
