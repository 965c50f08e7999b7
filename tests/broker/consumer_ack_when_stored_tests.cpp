// The station-link consumer in its acknowledge-when-stored mode, against the test broker:
// deliveries stay unacknowledged until a sequence covers them, are then acknowledged in one
// multiple-acknowledgement, and come back flagged as redelivered when the consumer goes away
// before that.
#include "broker_test_util.h"
#include "rabbit_man_ul.h"
#include "raw_amqp.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brokertest;

namespace {

// Fixture for one exchange and one durable queue per test. The queue is declared and bound by the
// consumer, not by SetUp, so a test has to wait for isConsuming() before it publishes: the broker
// drops a message that no queue is bound for. Being durable, the queue outlives its consumer,
// which lets a second consumer pick up what the first left, and is why TearDown has to delete it.
class AckWhenStored : public ::testing::Test {
protected:
    void SetUp() override
    {
        url = brokerUrl();
        ASSERT_FALSE(url.isEmpty());
        raw = std::make_unique<RawAmqp>(url);
        exchange = unique("stored.x");
        raw->declareExchange(exchange);
        queue = unique("stored");
    }
    void TearDown() override
    {
        // googletest runs TearDown even after a fatal failure in SetUp, and without a broker url
        // raw is still null here.
        if (!raw)
            return;
        raw->deleteQueue(queue);
        raw->deleteExchange(exchange);
    }
    std::unique_ptr<rabbit_man_ul> consumer(int prefetch = 200)
    {
        ampq_api_settings s;
        s.login = url;
        s.vhost = "/";
        s.exchange = exchange;
        s.queue_name = queue;
        s.durable = true;
        s.binds.append({exchange, "k.#"});
        auto c = std::make_unique<rabbit_man_ul>(s, 1, 0);
        // Mode and window are set before the caller's first wait, so the first delivery already
        // finds them in force.
        c->acknowledgeWhenStored();
        c->setPrefetch(prefetch);
        return c;
    }
    // messages ready, messages unacknowledged
    QStringList counters() { return queueInfo(queue, {"messages_ready", "messages_unacknowledged"}); }

    QString url, exchange, queue;
    std::unique_ptr<RawAmqp> raw;
};

} // namespace

// Follows five messages through two consumers: the first acknowledges 1 to 3 and is destroyed, the
// second must get exactly 4 and 5.
TEST_F(AckWhenStored, DeliveriesWaitForTheSequenceThatCoversThemAndComeBackRedelivered)
{
    auto first = consumer();
    QSignalSpy delivered(first.get(), &rabbit_man_ul::delivery_received);
    QSignalSpy bodies(first.get(), &rabbit_man_ul::data_received);
    ASSERT_TRUE(testenv::waitUntil([&] { return first->isConsuming(); }));
    for (int i = 1; i <= 5; ++i)
        raw->publish(exchange, "k.1", QByteArray::number(i));
    ASSERT_TRUE(testenv::waitUntil([&] { return delivered.count() == 5; }));

    // Numbered from 1 in delivery order, the identity going out with the body.
    for (int i = 0; i < 5; ++i) {
        const auto identity = delivered.at(i).at(1).value<StationDelivery>();
        EXPECT_EQ(identity.sequence, quint64(i + 1));
        EXPECT_FALSE(identity.redelivered);
        EXPECT_EQ(delivered.at(i).at(0).toByteArray(), QByteArray::number(i + 1));
        EXPECT_EQ(bodies.at(i).at(0).toByteArray(), QByteArray::number(i + 1));
    }
    // The broker's counts change some time after the client acts, so they are polled rather than
    // read once. Here none is ready and all five are out with the consumer.
    EXPECT_TRUE(testenv::waitUntil([&] { return counters() == QStringList({"0", "5"}); })) << counters().join(',').toStdString();
    EXPECT_EQ(first->unacknowledgedCount(), 5);

    // Covers sequences 1, 2 and 3 in one call. The local count falls to 2 at once, while the
    // broker's follows later.
    first->acknowledge_up_to(3);
    EXPECT_EQ(first->unacknowledgedCount(), 2);
    EXPECT_TRUE(testenv::waitUntil([&] { return counters() == QStringList({"0", "2"}); })) << counters().join(',').toStdString();
    first->acknowledge_up_to(2); // behind the last one: nothing more
    EXPECT_EQ(first->unacknowledgedCount(), 2);

    // Destroying the consumer ends its channel, and the broker puts the unacknowledged 4 and 5
    // back in the queue.
    first.reset();
    auto second = consumer();
    QSignalSpy again(second.get(), &rabbit_man_ul::delivery_received);
    QSignalSpy againBodies(second.get(), &rabbit_man_ul::data_received);
    ASSERT_TRUE(testenv::waitUntil([&] { return againBodies.count() == 2; }));
    // Leaves time for a wrongly requeued 1, 2 or 3 to show up before the count is checked again.
    testenv::processEventsFor(200);
    ASSERT_EQ(againBodies.count(), 2);
    EXPECT_EQ(againBodies.at(0).at(0).toByteArray(), "4");
    EXPECT_EQ(againBodies.at(1).at(0).toByteArray(), "5");
    EXPECT_TRUE(again.at(0).at(1).value<StationDelivery>().redelivered);
    EXPECT_TRUE(again.at(1).at(1).value<StationDelivery>().redelivered);
    // Numbering starts anew with each consumer object: bodies 4 and 5 are sequences 1 and 2 here,
    // so 2 covers both and empties the queue.
    second->acknowledge_up_to(2);
    EXPECT_TRUE(testenv::waitUntil([&] { return counters() == QStringList({"0", "0"}); })) << counters().join(',').toStdString();
}

// With a window of 8 the request is due at 4 waiting deliveries. Deliveries 5 to 8 must not repeat
// it, because the first request is still unanswered.
TEST_F(AckWhenStored, HalfAWindowOfWaitingDeliveriesAsksForAcknowledgementsOnce)
{
    auto c = consumer(8);
    QSignalSpy due(c.get(), &rabbit_man_ul::acknowledgements_due);
    QSignalSpy delivered(c.get(), &rabbit_man_ul::delivery_received);
    ASSERT_TRUE(testenv::waitUntil([&] { return c->isConsuming(); }));
    // Twelve is the window of 8 plus the 4 that make up half a window again once the first 8 are
    // acknowledged.
    for (int i = 1; i <= 12; ++i)
        raw->publish(exchange, "k.1", QByteArray::number(i));
    // The broker stops at the window of 8 until something is acknowledged.
    ASSERT_TRUE(testenv::waitUntil([&] { return delivered.count() == 8; }));
    testenv::processEventsFor(200);
    EXPECT_EQ(delivered.count(), 8);
    EXPECT_EQ(due.count(), 1);

    c->acknowledge_up_to(8);
    ASSERT_TRUE(testenv::waitUntil([&] { return delivered.count() == 12; }));
    EXPECT_EQ(due.count(), 2); // the window filled to half again after the acknowledgement
}

// Half of this window would be 2 * batch, so a request at exactly batch deliveries shows that the
// smaller of the two limits decides.
TEST_F(AckWhenStored, AWideWindowAsksForAcknowledgementsAfterABatchNotHalfTheWindow)
{
    const int batch = rabbit_man_ul::kAcknowledgementBatch;
    auto c = consumer(4 * batch);
    QSignalSpy delivered(c.get(), &rabbit_man_ul::delivery_received);
    QList<int> deliveredAtDue;
    // Notes how many deliveries had been signalled when each request came. Reading exactly batch
    // also means that the request follows the signal of the delivery that completes the batch.
    QObject::connect(c.get(), &rabbit_man_ul::acknowledgements_due, [&] { deliveredAtDue << delivered.count(); });
    ASSERT_TRUE(testenv::waitUntil([&] { return c->isConsuming(); }));
    // The ten beyond the batch show that no second request is made while the first is open.
    for (int i = 1; i <= batch + 10; ++i)
        raw->publish(exchange, "k.1", QByteArray::number(i));
    ASSERT_TRUE(testenv::waitUntil([&] { return delivered.count() == batch + 10; }));
    EXPECT_EQ(deliveredAtDue, QList<int>({batch}));

    // Once acknowledged, the deliveries still waiting ask again only when a batch waits anew.
    c->acknowledge_up_to(quint64(batch));
    // Ten are still waiting after the acknowledgement, so batch - 10 new ones complete the next
    // batch. That is delivery number 2 * batch, and the last ten of this round stay below the
    // limit.
    for (int i = 1; i <= batch; ++i)
        raw->publish(exchange, "k.1", QByteArray::number(i));
    ASSERT_TRUE(testenv::waitUntil([&] { return delivered.count() == 2 * batch + 10; }));
    EXPECT_EQ(deliveredAtDue, QList<int>({batch, 2 * batch}));
}

TEST_F(AckWhenStored, DeliveriesThatArrivedDuringTheCommitAskAgainAtItsAcknowledgement)
{
    // The broker may send nothing for a while after a large acknowledgement: what waits
    // already must not wait for the next delivery to be stored.
    const int batch = rabbit_man_ul::kAcknowledgementBatch;
    // The window has to hold all 2 * batch + 10 deliveries, since nothing is acknowledged until
    // they have arrived.
    auto c = consumer(4 * batch);
    QSignalSpy delivered(c.get(), &rabbit_man_ul::delivery_received);
    QList<int> waitingAtDue;
    QObject::connect(c.get(), &rabbit_man_ul::acknowledgements_due,
                     [&] { waitingAtDue << c->unacknowledgedCount(); });
    ASSERT_TRUE(testenv::waitUntil([&] { return c->isConsuming(); }));
    for (int i = 1; i <= 2 * batch + 10; ++i)
        raw->publish(exchange, "k.1", QByteArray::number(i));
    ASSERT_TRUE(testenv::waitUntil([&] { return delivered.count() == 2 * batch + 10; }));
    EXPECT_EQ(waitingAtDue, QList<int>({batch}));

    c->acknowledge_up_to(quint64(batch));
    // No events are processed since the call, so the request must come from within
    // acknowledge_up_to() itself. Of 2 * batch + 10 deliveries, batch + 10 are left, which is
    // enough to ask again.
    EXPECT_EQ(waitingAtDue, QList<int>({batch, batch + 10}));
    c->acknowledge_up_to(quint64(2 * batch)); // fewer than a batch wait now
    EXPECT_EQ(waitingAtDue, QList<int>({batch, batch + 10}));
}

// Two separate holds act on the consumer, stop()/start() and
// pause_for_storage()/resume_for_storage(). A body is signalled only when neither is in force.
TEST_F(AckWhenStored, StoragePauseHoldsDeliveriesApartFromTheEnginesStop)
{
    auto c = consumer();
    QSignalSpy bodies(c.get(), &rabbit_man_ul::data_received);
    ASSERT_TRUE(testenv::waitUntil([&] { return c->isConsuming(); }));
    c->pause_for_storage();
    c->stop();
    raw->publish(exchange, "k.1", "held");
    // A held delivery is still received from the broker and counted; only its signal waits.
    ASSERT_TRUE(testenv::waitUntil([&] { return c->heldCount() == 1; }));
    c->start(); // the engine's queue has drained, storage still refuses
    testenv::processEventsFor(200);
    EXPECT_EQ(bodies.count(), 0);
    EXPECT_TRUE(c->isPausedForStorage());
    // start() has already lifted the other hold, so this call releases the message.
    c->resume_for_storage();
    ASSERT_TRUE(testenv::waitUntil([&] { return bodies.count() == 1; }));
    EXPECT_EQ(bodies.at(0).at(0).toByteArray(), "held");
}
