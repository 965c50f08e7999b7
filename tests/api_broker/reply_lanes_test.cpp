// Replies over the broker in two lanes, on the real broker behind a proxy that can stall the
// large replies' connection: a small reply is not held behind another key's large ones, the
// large ones are written with the keys taking turns and each key's replies in the order given,
// also through a large replies' connection that breaks and comes back.
#include <gtest/gtest.h>

#include "api_broker_fixture.h"
#include "broker_test_util.h"
#include "rabbit_api_man.h"
#include "rabbit_man_dl.h"
#include "reply_lanes.h"
#include "stalling_proxy.h"
#include "test_env.h"

namespace {

// Far more than the proxy's and the kernel's socket buffers hold, so a stalled connection
// blocks in its write.
constexpr int kLargeBytes = 24 * 1024 * 1024;

QByteArray large(const QByteArray& name)
{
    QByteArray body = name + ' ';
    body.append(QByteArray(kLargeBytes - body.size(), 'x'));
    return body;
}

// What names a reply: its bytes up to the first space.
QByteArray nameOf(const QByteArray& body)
{
    return body.left(body.indexOf(' '));
}

class ReplyLanes : public ApiBrokerFixture {
protected:
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        proxy = std::make_unique<StallingProxy>(brokertest::brokerUrl());
        Options options;
        options.broker_url = proxy->url();
        start(options);
        listenAlsoOn(otherKey);
        listenAlsoOn(thirdKey);
    }

    QByteArray largeLane() const { return (apiExchange + QStringLiteral(" large replies")).toUtf8(); }

    // The names of the replies that arrive from now on, in order, once none follows for 3 s.
    QList<QByteArray> arriving()
    {
        QList<QByteArray> names;
        for (const RawMessage& m : drainQueue(replyQueue, 30000, 3000))
            names << nameOf(m.body);
        return names;
    }

    std::unique_ptr<StallingProxy> proxy;
    const QString otherKey = QStringLiteral("lanes.other");
    const QString thirdKey = QStringLiteral("lanes.third");
};

} // namespace

TEST_F(ReplyLanes, AnotherKeysStatsIsAnsweredWhileLargeRepliesCannotBeWritten)
{
    ASSERT_EQ(proxy->stall(largeLane()), 1);
    for (const char* name : {"big-1", "big-2", "big-3"})
        api().send_reply_bytes(large(name), otherKey);

    const QJsonObject stats = call({{"msg_type", "stats"}, {"cmd_id", "s"}});
    EXPECT_EQ(stats.value("cmd_id").toString(), "s");
    EXPECT_EQ(api().replyLanes().waitingLarge(), 2) << "one is being written, the others wait their turn";

    ASSERT_EQ(proxy->resume(largeLane()), 1);
    EXPECT_EQ(arriving(), (QList<QByteArray>{"big-1", "big-2", "big-3"}));
}

TEST_F(ReplyLanes, LargeRepliesTakeTurnsByKeyAndEachKeysRepliesKeepTheirOrder)
{
    ASSERT_EQ(proxy->stall(largeLane()), 1);
    struct Reply {
        QByteArray body;
        QString key;
    };
    const Reply given[] = {
        {large("a1"), otherKey},
        {large("a2"), otherKey},
        {large("a3"), otherKey},
        {"a4 small, behind the key's large ones", otherKey},
        {large("b1"), replyKey},
        {"b2 small, behind the key's large one", replyKey},
        {"c1 small, of a key with nothing large", thirdKey},
    };
    for (const Reply& r : given)
        api().send_reply_bytes(r.body, r.key);

    const std::optional<QByteArray> first = nextReplyBytes();
    ASSERT_TRUE(first);
    EXPECT_EQ(nameOf(*first), "c1");

    ASSERT_EQ(proxy->resume(largeLane()), 1);
    EXPECT_EQ(arriving(), (QList<QByteArray>{"a1", "b1", "a2", "b2", "a3", "a4"}));
}

TEST_F(ReplyLanes, AKeysRepliesKeepTheirOrderThroughABrokenAndRestoredConnection)
{
    ASSERT_EQ(proxy->stall(largeLane()), 1);
    for (const char* name : {"big-1", "big-2"})
        api().send_reply_bytes(large(name), otherKey);
    ASSERT_EQ(proxy->cut(largeLane()), 1);
    ASSERT_TRUE(testenv::waitUntil([this] { return !api().replyLanes().largePublisher().isConnected(); }));
    api().send_reply_bytes("small-3 given after the break", otherKey);
    api().send_reply_bytes("c1 of a key with nothing held", thirdKey);

    QList<QByteArray> others;
    QList<QByteArray> thirds;
    for (const RawMessage& m : drainQueue(replyQueue, 30000, 3000))
        (m.routingKey == otherKey ? others : thirds) << nameOf(m.body);
    EXPECT_EQ(others.join(' ').toStdString(), "big-1 big-2 small-3");
    EXPECT_EQ(thirds.join(' ').toStdString(), "c1");
}
