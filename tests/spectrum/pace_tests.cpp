// The pace of a station stream: how long the next request waits after the last one, answered,
// awaited or given up, at a granted frame rate; the ceiling of one station across its streams;
// and the pace of one client among the frames of its stream.
#include "frame_pace.h"
#include "station_pace.h"
#include "stream_pace.h"

#include <QList>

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

TEST(StationPace, AStationAskedAsOftenAsItMayIsAskedTwiceTheFrameRateCapInASecond)
{
    constexpr qint64 t0 = 1700000000000;
    EXPECT_EQ(station_pace::kMaxRequestsPerSecond, 2 * spectrum_subscription::kMaxFps);
    station_pace pace;
    int asked = 0;
    // Streams enough to ask every millisecond; the station's ceiling alone decides.
    for (qint64 t = t0; t < t0 + 1000; ++t) {
        if (pace.waitBeforeRequest(t) == 0) {
            pace.requestSent(t);
            ++asked;
        }
    }
    EXPECT_EQ(asked, int(station_pace::kMaxRequestsPerSecond));
    // The clock set back: the next request is not put off by a time still to come.
    EXPECT_EQ(pace.waitBeforeRequest(t0 - 5000), 0);
}

// One client's share of a station stream: the requests it takes when they go out at the
// stream's own pace (every `requestEveryMs`), each taken when the client is due.
TEST(FramePace, EachClientTakesFramesAtItsOwnRateFromAFasterStream)
{
    constexpr qint64 t0 = 1700000000000;
    struct Case {
        const char* name;
        quint32 fps;
        qint64 requestEveryMs;
        qint64 forMs;
        int taken;
    } cases[] = {
        {"as fast as the stream", 25, 40, 10000, 250},
        {"10 of 25", 10, 40, 10000, 100},
        {"10 of 24, requests off its beat", 10, 42, 10000, 100},
        {"7 of 25", 7, 40, 10000, 70},
        {"3 of 25", 3, 40, 10000, 30},
        {"1 of 25", 1, 40, 10000, 10},
        {"station slower than the client", 10, 150, 3000, 20},
    };
    for (const Case& c : cases) {
        frame_pace pace;
        int taken = 0;
        for (qint64 t = t0; t < t0 + c.forMs; t += c.requestEveryMs) {
            if (pace.waitBeforeFrame(t, c.fps) == 0) {
                pace.frameTaken(t, c.fps);
                ++taken;
            }
        }
        EXPECT_EQ(taken, c.taken) << c.name;
    }
}

TEST(FramePace, WaitAfterItsTakes)
{
    constexpr qint64 t0 = 1700000000000;
    constexpr quint32 fps = 10; // 100 ms apart
    struct Case {
        const char* name;
        QList<qint64> takes; // requests taken, from t0
        qint64 askedAt;      // from t0
        qint64 wait;
    } cases[] = {
        {"never taken", {}, 0, 0},
        {"within the interval", {0}, 30, 70},
        {"interval over", {0}, 100, 0},
        {"on schedule", {0, 100}, 150, 50},
        {"a little late: the schedule holds", {0, 130}, 150, 50},
        {"a long gap earns half an interval, no burst", {0, 5000}, 5000, 50},
        {"an older request earns no earlier frame", {0, -500}, 30, 70},
        {"clock set back", {0}, -5000, 0},
    };
    for (const Case& c : cases) {
        frame_pace pace;
        for (qint64 take : c.takes)
            pace.frameTaken(t0 + take, fps);
        EXPECT_EQ(pace.waitBeforeFrame(t0 + c.askedAt, fps), c.wait) << c.name;
    }
}
