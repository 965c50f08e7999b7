// The publisher's backlog: publishes under way when the connection breaks go out on the next
// one, in order; the backlog is visible and its draining is signalled; messages dropped while
// disconnected are counted and reported once per interval instead of one line each.
#include "amqp_client.h"
#include "broker_test_util.h"
#include "clock.h"
#include "logged_routing_key.h"
#include "rabbit_man.h"
#include "raw_amqp.h"
#include "stalling_proxy.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <vector>

using namespace brokertest;
using tarvex::broker::AmqpClient;

namespace {

// Enough that most of them are still waiting when the stalled connection's socket is full.
constexpr int kMessages = 20000;

QByteArray numbered(int i) { return QByteArray::number(i).leftJustified(400, ' '); }

class PublishBacklog : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = &TestLog::instance();
        url = brokerUrl();
        ASSERT_FALSE(url.isEmpty());
        raw = std::make_unique<RawAmqp>(url);
        queue = unique("backlog.q");
        raw->declareQueue(queue);
    }
    void TearDown() override { raw->deleteQueue(queue); }

    // A publisher through a stalled connection with every message posted and most of them
    // waiting behind a full socket.
    std::unique_ptr<rabbit_man_dl> stalledPublisher(StallingProxy& proxy)
    {
        auto publisher = std::make_unique<rabbit_man_dl>(proxy.url(), "", "/");
        EXPECT_TRUE(testenv::waitUntil([&] { return publisher->isConnected(); }));
        EXPECT_EQ(proxy.stall("rabbit_man_dl"), 1);
        for (int i = 0; i < kMessages; ++i)
            publisher->publish_string(numbered(i), queue.toUtf8());
        EXPECT_TRUE(testenv::waitUntil([&] { return publisher->client().publishBacklog() < kMessages; }));
        return publisher;
    }

    // The numbers of the messages in the queue, in order, up to the last one published (the
    // broker may still be routing the ones written last).
    std::vector<int> received()
    {
        std::vector<int> ids;
        while (auto m = raw->waitGet(queue, 5000)) {
            ids.push_back(m->body.trimmed().toInt());
            if (ids.back() == kMessages - 1)
                break;
        }
        return ids;
    }

    TestLog* log = nullptr;
    QString url;
    std::unique_ptr<RawAmqp> raw;
    QString queue;
};

} // namespace

TEST_F(PublishBacklog, PublishesUnderWayWhenTheConnectionBreaksGoOutOnTheNextOneInOrder)
{
    StallingProxy proxy(url);
    std::unique_ptr<rabbit_man_dl> publisher = stalledPublisher(proxy);
    const int waiting = publisher->client().publishBacklog();
    EXPECT_GE(waiting, rabbit_man_dl::kRoomMark);
    EXPECT_FALSE(publisher->has_room()) << "a long run of publishing waits here";
    QSignalSpy room(publisher.get(), &rabbit_man_dl::room_available);
    publisher->watch_room();
    const int mark = log->mark();

    ASSERT_EQ(proxy.cut("rabbit_man_dl"), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return publisher->client().publishBacklog() == 0 && publisher->isConnected(); },
                                   20000))
        << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(testenv::waitUntil([&] { return room.count() == 1; })) << "room again once the backlog drained";

    // What was in the broken socket is gone; everything that still waited arrives, in order.
    const std::vector<int> ids = received();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), kMessages - 1);
    for (std::size_t i = 1; i < ids.size(); ++i)
        ASSERT_EQ(ids[i], ids[i - 1] + 1) << "at " << i;
    EXPECT_TRUE(log->matching(mark, "publish dropped").isEmpty()) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(log->matching(mark, "Publish on disconnected").isEmpty());
}

TEST_F(PublishBacklog, PublishesStillWaitingWhenThePublisherIsDestroyedWhileDownAreCountedInTwoLines)
{
    StallingProxy proxy(url);
    std::unique_ptr<rabbit_man_dl> publisher = stalledPublisher(proxy);
    const int mark = log->mark();
    ASSERT_EQ(proxy.cut("rabbit_man_dl"), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return !publisher->isConnected(); }));
    publisher.reset(); // before the reconnection, a second later
    const QStringList lines = log->matching(mark, ": publish dropped, the connection is down: ");
    ASSERT_EQ(lines.size(), 2) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(tarvex::broker::logged_routing_key(queue.toUtf8()) + ": 400 bytes"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(" more messages, ")) << lines[1].toStdString();
}

TEST(PublishDropCount, DropsWhileDisconnectedAreReportedOncePerInterval)
{
    TestLog& log = TestLog::instance();
    tarvex::FixedClockScope clock(1700000000000);
    rabbit_man_dl publisher("", "x", "/", nullptr, /*deferred=*/true); // never connects
    const QString prefix = " Rabbit_man_dl: Publish on disconnected: ";
    const int mark = log.mark();
    struct Step {
        const char* name;
        qint64 advanceMs;
        int messages;
        QStringList newLines; // after the prefix
    } steps[] = {
        {"the first drop at once, its key masked", 0, 1, {"****.1: 10 bytes"}},
        {"then nothing", 1000, 500, {}},
        {"nothing within the interval", 58999, 499, {}},
        {"the count once the interval is over", 1000, 1, {"1000 more messages, 10000 bytes, dropped since the last line"}},
        {"nothing again for an interval", 30000, 5, {}},
        {"then the count", 30000, 1, {"6 more messages, 60 bytes, dropped since the last line"}},
    };
    int seen = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        tarvex::Clock::advanceMs(s.advanceMs);
        for (int i = 0; i < s.messages; ++i)
            publisher.publish_string("0123456789", "uplink.1");
        const QStringList lines = log.matching(mark, prefix);
        ASSERT_EQ(lines.size(), seen + s.newLines.size()) << lines.join('\n').toStdString();
        for (int i = 0; i < s.newLines.size(); ++i) {
            EXPECT_TRUE(lines[seen + i].contains(" Error ")) << lines[seen + i].toStdString();
            EXPECT_TRUE(lines[seen + i].endsWith(prefix + s.newLines[i])) << lines[seen + i].toStdString();
        }
        seen = lines.size();
    }
}
