// The bookkeeping under a server's connection caps: who gets in under the overall and the
// per-address cap, the default overall caps, and when a line about refusals is due.
#include "connection_quota.h"
#include "rate_limited_report.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tarvex;

TEST(ConnectionQuota, AdmitsWithinBothCapsAndCountsReleases)
{
    using V = ConnectionQuota::Verdict;
    struct Step {
        const char* what; // "+addr" admits in its handshakes, "=addr" finishes one, "-addr" / "~addr" releases
                          // a finished one / one in its handshakes
        V verdict;        // of an admission or a finish
        int finished;     // finished afterwards
        int open;         // open afterwards, finished or not
        const char* giveWay = ""; // for MakeRoom
    };
    ConnectionQuota quota(4, 2);
    const std::vector<Step> steps = {
        {"+a", V::Admitted, 0, 1},
        {"=a", V::Admitted, 1, 1},
        {"+a", V::Admitted, 1, 2},
        {"+a", V::AddressCapReached, 1, 2}, // its cap counts its handshakes too; a refusal counts nothing
        {"=a", V::Admitted, 2, 2},
        {"+b", V::Admitted, 2, 3},
        {"+c", V::Admitted, 2, 4},
        {"+d", V::Admitted, 2, 5}, // the overall cap counts finished connections only
        {"+e", V::Admitted, 2, 6},
        {"=b", V::Admitted, 3, 6},
        {"=c", V::Admitted, 4, 6},
        {"=d", V::MakeRoom, 4, 6, "a"}, // full: the address holding the most gives way
        {"-a", V::Admitted, 3, 5},      // the gate cut one of a's
        {"=d", V::Admitted, 4, 5},
        {"=e", V::OverallCapReached, 4, 5}, // full, and no one holds more than e would
        {"~e", V::Admitted, 4, 4},          // e was closed
        {"-c", V::Admitted, 3, 3},
        {"-c", V::Admitted, 3, 3}, // a release of no open connection changes nothing
        {"+e", V::Admitted, 3, 4},
        {"=e", V::Admitted, 4, 4},
    };
    for (const Step& s : steps) {
        const QString address = QString::fromLatin1(s.what + 1);
        QString giveWay;
        switch (s.what[0]) {
        case '+': EXPECT_EQ(quota.admit(address), s.verdict) << s.what; break;
        case '=': EXPECT_EQ(quota.finish(address, &giveWay), s.verdict) << s.what; break;
        default: quota.release(address, s.what[0] == '-');
        }
        EXPECT_EQ(giveWay, QString::fromLatin1(s.giveWay)) << s.what;
        EXPECT_EQ(quota.finished(), s.finished) << s.what;
        EXPECT_EQ(quota.open(), s.open) << s.what;
    }
    EXPECT_EQ(quota.openFrom("a"), 1);
    EXPECT_EQ(quota.finishedFrom("e"), 1);
    EXPECT_EQ(quota.openFrom("c"), 0);
}

TEST(ConnectionQuota, DefaultOverallCapIsHalfTheOpenFileLimit)
{
    struct Case {
        qint64 limit;
        int cap;
    } cases[] = {{1024, 512}, {20000, 10000}, {1048576, 524288}, {1, 1}, {0, 1}, {qint64(1) << 40, 2147483647}};
    for (const Case& c : cases)
        EXPECT_EQ(defaultConnectionCap(c.limit), c.cap) << c.limit;
    EXPECT_EQ(ConnectionQuota(0, -3).maxOpen(), 1);
    EXPECT_EQ(ConnectionQuota(0, -3).maxPerAddress(), 1);
}

TEST(ConnectionQuota, DefaultRelayCapIsAQuarterOfTheOpenFileLimit)
{
    // With the HTTP API's half, a quarter of the descriptors stays for the rest of the server.
    struct Case {
        qint64 limit;
        int cap;
    } cases[] = {{1024, 256}, {20000, 5000}, {1048576, 262144}, {3, 1}, {0, 1}, {qint64(1) << 40, 2147483647}};
    for (const Case& c : cases) {
        EXPECT_EQ(defaultRelayConnectionCap(c.limit), c.cap) << c.limit;
        EXPECT_LE(qint64(defaultConnectionCap(c.limit)) + defaultRelayConnectionCap(c.limit), qMax<qint64>(c.limit, 2))
            << c.limit;
    }
}

TEST(RateLimitedReport, FirstAtOnceThenOneLinePerIntervalWithTheCount)
{
    struct Event {
        qint64 atMs;
        qint64 reported; // what count() says
    };
    RateLimitedReport report(10000);
    const Event events[] = {
        {1000, 1},  // the first: at once
        {1001, 0},  {5000, 0}, {10999, 0},
        {11000, 4}, // the interval is over: this one and the three passed over
        {11001, 0},
        {60000, 2}, // long after: the one passed over and this one
        {70000, 1},
    };
    for (const Event& e : events)
        EXPECT_EQ(report.count(e.atMs), e.reported) << "at " << e.atMs;
}

TEST(RateLimitedReport, WhatWasFoldedIsDueOnceTheIntervalEnds)
{
    struct Step {
        const char* name;
        bool event;         // else a flush
        qint64 atMs;
        qint64 reported;    // what count() or flush() says
        qint64 untilFlush;  // msUntilFlush() after it
    };
    const Step steps[] = {
        {"nothing folded: no flush due", false, 0, 0, -1},
        {"the first event is told at once", true, 1000, 1, -1},
        {"the next ones fold", true, 1001, 0, 9999},
        {"", true, 4000, 0, 7000},
        {"a flush before the interval ends tells nothing", false, 10999, 0, 1},
        {"a flush once it ends tells what was folded", false, 11000, 2, -1},
        {"the next event waits for the flush's interval", true, 12000, 0, 9000},
        {"and is told by the next flush", false, 21000, 1, -1},
    };
    RateLimitedReport report(10000);
    for (const Step& s : steps) {
        EXPECT_EQ(s.event ? report.count(s.atMs) : report.flush(s.atMs), s.reported) << s.name << " at " << s.atMs;
        EXPECT_EQ(report.msUntilFlush(s.atMs), s.untilFlush) << s.name << " at " << s.atMs;
    }
}
