// The broker consumer (rabbit_man_ul) against the test broker.
#include "broker_test_util.h"
#include "rabbit_man_ul.h"
#include "raw_amqp.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

using namespace brokertest;
using tarvex::broker::AmqpClient;

namespace {

// Fixture for the consumer in its default mode, where it acknowledges by itself. The tests compare
// three views: the consumer's signals and state, the broker's own counters and listings, and the
// lines in the log. Each test names its own queue and the consumer declares it. Queues made with
// durable false vanish with their last consumer, while durable ones are deleted by the tests,
// since TearDown removes only the exchange.
class Consumer : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = &TestLog::instance();
        url = brokerUrl();
        ASSERT_FALSE(url.isEmpty());
        raw = std::make_unique<RawAmqp>(url);
        exchange = unique("ul.x");
        raw->declareExchange(exchange);
    }
    void TearDown() override
    {
        if (raw)
            raw->deleteExchange(exchange);
    }
    // Each key becomes a bind pair of its own on the fixture's exchange. The durable flag also
    // settles the queue's lifetime: true gives a queue that stays, false one that is deleted with
    // its last consumer.
    ampq_api_settings settings(const QString& queue, bool durable, const QStringList& keys) const
    {
        ampq_api_settings s;
        s.login = url;
        s.vhost = "/";
        s.exchange = exchange;
        s.queue_name = queue;
        s.durable = durable;
        for (const QString& k : keys)
            s.binds.append({exchange, k});
        return s;
    }
    // messages ready, messages unacknowledged, consumers
    QStringList counters(const QString& queue)
    {
        return queueInfo(queue, {"messages_ready", "messages_unacknowledged", "consumers"});
    }
    // The broker lists one line per consumer, so a queue consumed twice counts as 2. Whole lines
    // are compared, so that a queue whose name merely contains this one is not counted.
    int consumersOn(const QString& queue)
    {
        int n = 0;
        for (const QString& line : ctlLines({"list_consumers", "-q", "--no-table-headers", "queue_name"}))
            if (line.trimmed() == queue)
                ++n;
        return n;
    }

    TestLog* log = nullptr;
    QString url;
    QString exchange;
    std::unique_ptr<RawAmqp> raw;
};

} // namespace

TEST_F(Consumer, BindsEachPairThenConsumesWithPrefetch200)
{
    const QString queue = unique("chain");
    const int mark = log->mark();
    rabbit_man_ul consumer(settings(queue, true, {"a.#", "b.*", "c"}), 1, 0);
    QSignalSpy bodies(&consumer, &rabbit_man_ul::data_received);
    // Both sides are asked: isConsuming() is the client's own view, consumersOn() the broker's.
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));

    QStringList bindings;
    // The broker also binds every queue to the default exchange, listed with an empty source.
    // Matching on exchange and queue together leaves that line out, and the third column is the
    // routing key.
    for (const QString& line : ctlLines({"list_bindings", "-q", "--no-table-headers", "source_name", "destination_name", "routing_key"}))
        if (line.startsWith(exchange + "\t" + queue))
            bindings << line.section('\t', 2);
    // The listing has no promised order, so the keys are sorted before the comparison.
    bindings.sort();
    EXPECT_EQ(bindings, QStringList({"a.#", "b.*", "c"}));
    EXPECT_EQ(queueInfo(queue, {"durable", "auto_delete"}), QStringList({"true", "false"}));
    const QStringList prefetch = ctlLines({"list_consumers", "-q", "--no-table-headers", "queue_name", "prefetch_count"}).filter(queue);
    ASSERT_EQ(prefetch.size(), 1);
    // The tab in front makes this match the whole column; 1200 would not pass.
    EXPECT_TRUE(prefetch[0].endsWith("\t200")) << prefetch[0].toStdString();

    // "a.#" takes any number of words and so matches a.1.2, "b.*" takes exactly one and matches
    // b.x, and "c" matches itself. Nothing matches d, which leaves three deliveries.
    for (const char* key : {"a.1.2", "b.x", "c", "d"})
        raw->publish(exchange, key, key);
    ASSERT_TRUE(testenv::waitUntil([&] { return bodies.count() == 3; }));
    testenv::processEventsFor(100);
    EXPECT_EQ(bodies.count(), 3) << "the unbound key d is not delivered";

    const QStringList lines = log->since(mark);
    // The line may have one or two spaces after the colon. No single occurrence fits both
    // patterns, so the sum does not count a line twice.
    EXPECT_EQ(lines.filter(": Rabbit_man_ul: Connected").size() + lines.filter(":  Rabbit_man_ul: Connected").size(), 1);
    EXPECT_EQ(lines.filter("Rabbit consume").size(), 1);
    raw->deleteQueue(queue);
}

// Every delivery is signalled as a raw body. A JSON object is signalled a second time, through
// msg_received when it is well formed or through msg_faulty when a key repeats; other bodies, the
// empty one included, are signalled as bytes only.
TEST_F(Consumer, SignalsBodiesAndJsonObjectsAndAcksEveryMessage)
{
    const QString queue = unique("json");
    rabbit_man_ul consumer(settings(queue, false, {"k.#"}), 1, 0);
    QSignalSpy bodies(&consumer, &rabbit_man_ul::data_received);
    QSignalSpy objects(&consumer, &rabbit_man_ul::msg_received);
    // QSignalSpy stores arguments as QVariant, so the type is registered before the spy on
    // msg_faulty is built.
    qRegisterMetaType<codec_json::text_fault>();
    QSignalSpy faulty(&consumer, &rabbit_man_ul::msg_faulty);
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));

    struct Case {
        const char* name;
        QByteArray body;
        bool isObject;
    } cases[] = {
        {"object with its own routingKey", R"({"routingKey":"fake","a":1})", true},
        {"plain object", R"({"msg_type":"ping"})", true},
        {"array", "[1,2,3]", false},
        {"not json", "\x08\x96\x01 protobuf", false},
        {"empty", "", false},
        {"object with a repeated key", R"({"a":{"x":1},"b":2,"a":{"y":3}})", true},
    };
    const int count = static_cast<int>(std::size(cases));
    // The routing key carries the index of the case: the first goes out as k.0, which is checked
    // below against the "fake" key in its body.
    for (const Case& c : cases)
        raw->publish(exchange, QStringLiteral("k.%1").arg(&c - cases), c.body);
    ASSERT_TRUE(testenv::waitUntil([&] { return bodies.count() == count; }));
    testenv::processEventsFor(100);
    ASSERT_EQ(objects.count(), 2);
    ASSERT_EQ(faulty.count(), 1) << "the object with a repeated key";
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(bodies.at(i).at(0).toByteArray(), cases[i].body) << cases[i].name;

    // The consumer writes the delivery's routing key and exchange into the object, over a field of
    // the same name from the sender. The raw body stays as it was sent, as the loop above checks.
    const QJsonObject first = objects.at(0).at(0).toJsonObject();
    EXPECT_EQ(first.value("routingKey").toString(), "k.0");
    EXPECT_EQ(first.value("exchangeName").toString(), exchange);
    EXPECT_EQ(first.value("a").toInt(), 1);
    EXPECT_EQ(objects.at(1).at(0).toJsonObject().value("msg_type").toString(), "ping");
    // As Qt's parser reads it, the last value of a repeated key winning, with the fault.
    const QJsonObject repeated = faulty.at(0).at(0).toJsonObject();
    // The later value replaces the earlier one as a whole; the two are not merged, so x is gone.
    EXPECT_EQ(repeated.value("a").toObject(), QJsonObject({{"y", 3}}));
    EXPECT_EQ(repeated.value("b").toInt(), 2);
    EXPECT_EQ(faulty.at(0).at(1).value<codec_json::text_fault>().text(), "\"a\" is given more than once");

    // Nothing ready and nothing unacknowledged: bodies that are no JSON or are faulty are
    // acknowledged too, instead of staying with the broker.
    EXPECT_TRUE(testenv::waitUntil([&] { return counters(queue) == QStringList({"0", "0", "1"}); }, kCtlWaitMs))
        << counters(queue).join(',').toStdString();
}

TEST_F(Consumer, AThrowingReceiverStillAcknowledges)
{
    // More messages than the prefetch: were a throw to skip the ack, the consumer would stall at 200.
    const QString queue = unique("throws");
    rabbit_man_ul consumer(settings(queue, false, {"t"}), 1, 0);
    int seen = 0;
    QObject::connect(&consumer, &rabbit_man_ul::data_received, [&](const QByteArray&) {
        ++seen;
        throw std::runtime_error("receiver failed");
    });
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));
    const int total = 250;
    for (int i = 0; i < total; ++i)
        raw->publish(exchange, "t", QByteArray::number(i));

    int caught = 0;
    QElapsedTimer t;
    t.start();
    // The exception leaves processEvents(), so the loop catches it on each turn and goes on with
    // the next delivery. The time limit ends the loop if deliveries stall.
    while (seen < total && t.elapsed() < 20000) {
        try {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        } catch (const std::runtime_error&) {
            ++caught;
        }
    }
    EXPECT_EQ(seen, total);
    // A throw ends the pass it happens in, so equal counts mean one pass for each failed delivery
    // and no exception swallowed on the way.
    EXPECT_EQ(caught, total) << "each exception reaches the event loop's caller";
    EXPECT_TRUE(testenv::waitUntil([&] { return counters(queue) == QStringList({"0", "0", "1"}); }, kCtlWaitMs))
        << counters(queue).join(',').toStdString();
}

// After a forced close the broker sends again whatever was not acknowledged, so a body may arrive
// twice. The test therefore counts distinct bodies and asks for at least one of each, not exactly
// one.
TEST_F(Consumer, FiveThousandMessagesSurviveStopStartAndAForcedReconnect)
{
    const QString queue = unique("stream");
    rabbit_man_ul consumer(settings(queue, true, {"s"}), 1, 0);
    QSignalSpy serverErrors(&consumer.client(), &AmqpClient::serverError);
    // Connected before the event loop first runs, so the initial connection is counted as well,
    // hence the 2 expected at the end.
    QSignalSpy reconnects(&consumer.client(), &AmqpClient::connected);
    std::map<QByteArray, int> received;
    int deliveries = 0;
    QObject::connect(&consumer, &rabbit_man_ul::data_received, [&](const QByteArray& body) {
        ++received[body];
        ++deliveries;
    });
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));

    const int total = 5000;
    for (int i = 0; i < total; ++i)
        raw->publish(exchange, "s", "m" + QByteArray::number(i));

    ASSERT_TRUE(testenv::waitUntil([&] { return deliveries >= 1500; }, 30000));
    consumer.stop(); // the engine's back-pressure
    // Lets what was already under way settle before the count is taken; only the second wait is
    // measured.
    testenv::processEventsFor(200);
    const int whileStopped = deliveries;
    testenv::processEventsFor(300);
    EXPECT_EQ(deliveries, whileStopped) << "nothing new arrives while stopped";
    consumer.start();

    ASSERT_TRUE(testenv::waitUntil([&] { return deliveries >= 3000; }, 30000));
    // The connection is found by a name that contains the queue, and exactly one must match, so
    // the consumer under test is the one cut off.
    ASSERT_EQ(closeConnections("rabbit_man_ul " + queue), 1);

    ASSERT_TRUE(testenv::waitUntil([&] { return int(received.size()) == total; }, 60000))
        << received.size() << " distinct of " << total;
    EXPECT_TRUE(testenv::waitUntil([&] { return counters(queue) == QStringList({"0", "0", "1"}); }, kCtlWaitMs))
        << "ready, unacked, consumers: " << counters(queue).join(',').toStdString();
    EXPECT_EQ(consumersOn(queue), 1);
    // Delivery tags belong to one channel. After the reconnection a tag from the old channel must
    // not be acknowledged on the new one, or the broker answers with a channel error.
    EXPECT_EQ(serverErrors.count(), 0) << "an unknown or repeated delivery tag would close the channel";
    EXPECT_EQ(reconnects.count(), 2) << "the first connection and the one after the forced close";
    for (const auto& [body, n] : received)
        ASSERT_GE(n, 1) << body.constData();
    raw->deleteQueue(queue);
}

// The engine's back-pressure on the default (auto-delete) station queue: the broker deletes
// such a queue with its last consumer, so stop() must keep the consumer and the queue.
TEST_F(Consumer, StopOnAnAutoDeleteQueueKeepsTheQueueAndLosesNothing)
{
    const QString queue = unique("autodelete");
    rabbit_man_ul consumer(settings(queue, false, {"s"}), 1, 0);
    QSignalSpy serverErrors(&consumer.client(), &AmqpClient::serverError);
    std::vector<QByteArray> received;
    // Zero never matches, because the size is compared after the push and is at least 1. The
    // receiver stops nothing until a value is set below.
    size_t stopAt = 0; // a receiver that stops the consumer again, as a refilled engine does
    QObject::connect(&consumer, &rabbit_man_ul::data_received, [&](const QByteArray& body) {
        received.push_back(body);
        if (received.size() == stopAt)
            consumer.stop();
    });
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));
    EXPECT_EQ(queueInfo(queue, {"durable", "auto_delete"}), QStringList({"false", "true"}));

    const int total = 2000;
    for (int i = 0; i < total; ++i)
        raw->publish(exchange, "s", "m" + QByteArray::number(i));
    ASSERT_TRUE(testenv::waitUntil([&] { return received.size() >= 300; }, 30000));
    // Taken after the first consume has been logged, so the counts below cover only this stop()
    // and the starts that follow.
    const int mark = log->mark();
    consumer.stop();
    const size_t atStop = received.size();
    // Nothing is acknowledged while stopped: the broker stops at the prefetch.
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.heldCount() == rabbit_man_ul::kPrefetch; }))
        << consumer.heldCount();
    testenv::processEventsFor(300);
    EXPECT_EQ(received.size(), atStop) << "nothing is signalled while stopped";
    EXPECT_EQ(consumer.heldCount(), rabbit_man_ul::kPrefetch);
    EXPECT_EQ(log->matching(mark, "Rabbit cancel").size(), 1);

    // The queue is still there and holds every message not yet signalled.
    QStringList listed;
    // Messages includes the unacknowledged ones. If 300 had been signalled at the stop, the line
    // would read 1700 and 200: the 300 are acknowledged and gone, the 200 held ones still belong
    // to the queue.
    for (const QString& line : testenv::rabbitmqctl({"list_queues", "name", "messages", "messages_unacknowledged"}).split('\n'))
        if (line.section('\t', 0, 0) == queue)
            listed = line.split('\t').mid(1);
    EXPECT_EQ(listed, QStringList({QString::number(total - int(atStop)), "200"}));
    EXPECT_EQ(consumersOn(queue), 1);

    // start() signals the held ones first, in order; a stop() from a receiver halts it at once.
    stopAt = atStop + 50;
    // Held messages are signalled inside start(), before it returns, so the count is checked
    // without running the event loop. Of the 200 held, 50 go out; the receiver then calls stop()
    // and the other 150 stay held.
    consumer.start();
    EXPECT_EQ(received.size(), stopAt);
    EXPECT_TRUE(consumer.isStopped());
    testenv::processEventsFor(300);
    EXPECT_EQ(received.size(), stopAt);

    // The size is already at stopAt and only grows from here, so the receiver does not stop the
    // consumer again.
    consumer.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return int(received.size()) >= total; }, 30000)) << received.size();
    EXPECT_TRUE(testenv::waitUntil([&] { return counters(queue) == QStringList({"0", "0", "1"}); }, kCtlWaitMs))
        << "ready, unacked, consumers: " << counters(queue).join(',').toStdString();
    testenv::processEventsFor(200);
    // The wait above ended at total or more; after the extra 200 ms an exact match rules out a
    // late duplicate.
    ASSERT_EQ(int(received.size()), total) << "each message exactly once";
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(received[size_t(i)], "m" + QByteArray::number(i)) << "in publication order, at " << i;
    EXPECT_EQ(serverErrors.count(), 0);
    // One line for each of the two start() calls. The broker kept a single consumer throughout, so
    // the line does not stand for a new one.
    EXPECT_EQ(log->matching(mark, "Rabbit consume").size(), 2);
}

TEST_F(Consumer, StopAndStartKeepTheRelayQueueAndItsBinding)
{
    const QString queue = unique("spectrum.reply");
    // This constructor is given no bind pairs. The binding is made by the receiver of
    // signal_queueDeclared, so it would be made again if the queue were ever declared anew.
    rabbit_man_ul consumer(url, queue, "/", 1, 0, true);
    // Like the spectrum relay: bind on every confirmed declaration.
    QObject::connect(&consumer, &rabbit_man_ul::signal_queueDeclared, [&] { consumer.bind(exchange, "reply.#"); });
    QSignalSpy declared(&consumer, &rabbit_man_ul::signal_queueDeclared);
    QSignalSpy bodies(&consumer, &rabbit_man_ul::data_received);
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));
    // The binding is requested separately from consuming, so isConsuming() does not say that it is
    // in place. The wait gives it time to take effect; a message published earlier could be
    // dropped.
    testenv::processEventsFor(100);

    consumer.stop();
    raw->publish(exchange, "reply.1", "while stopped");
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.heldCount() == 1; }));
    EXPECT_EQ(bodies.count(), 0);
    // The held message counts as unacknowledged, not as ready: it has left the queue for the
    // consumer but is not settled.
    EXPECT_EQ(counters(queue), QStringList({"0", "1", "1"}));

    consumer.start();
    // Checked with no event processing in between, since start() signals held messages before it
    // returns.
    EXPECT_EQ(bodies.count(), 1);
    raw->publish(exchange, "reply.2", "after");
    ASSERT_TRUE(testenv::waitUntil([&] { return bodies.count() == 2; }));
    EXPECT_EQ(bodies.at(0).at(0).toByteArray(), "while stopped");
    EXPECT_EQ(bodies.at(1).at(0).toByteArray(), "after");
    EXPECT_EQ(declared.count(), 1) << "the queue never went away";
    EXPECT_TRUE(testenv::waitUntil([&] { return counters(queue) == QStringList({"0", "0", "1"}); }, kCtlWaitMs));
}

// A reconnection while stopped: the held deliveries of the lost channel are dropped without an
// acknowledgement, the broker delivers them again to the new consumer, and nothing is signalled
// before start().
TEST_F(Consumer, ReconnectionWhileStoppedStaysStoppedAndLosesNothing)
{
    const QString queue = unique("resume");
    rabbit_man_ul consumer(settings(queue, true, {"r"}), 1, 0);
    QSignalSpy serverErrors(&consumer.client(), &AmqpClient::serverError);
    QSignalSpy reconnects(&consumer.client(), &AmqpClient::connected);
    std::map<QByteArray, int> received;
    QObject::connect(&consumer, &rabbit_man_ul::data_received, [&](const QByteArray& body) { ++received[body]; });
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));
    // Stopped before anything is published, so none of the 300 messages can have been signalled
    // when the connection is cut.
    consumer.stop();
    const int total = 300;
    for (int i = 0; i < total; ++i)
        raw->publish(exchange, "r", QByteArray::number(i));
    // The prefetch lets 200 of the 300 out to the consumer, and 100 remain ready.
    ASSERT_TRUE(testenv::waitUntil([&] { return counters(queue) == QStringList({"100", "200", "1"}); }, kCtlWaitMs))
        << counters(queue).join(',').toStdString();

    ASSERT_EQ(closeConnections("rabbit_man_ul " + queue), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return reconnects.count() == 2 && consumer.isConsuming(); }, 15000));
    // The held list is filled again from the new channel. Had the old deliveries been kept beside
    // the new ones, the count would pass 200.
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.heldCount() == rabbit_man_ul::kPrefetch; }));
    EXPECT_EQ(counters(queue), QStringList({"100", "200", "1"}));
    testenv::processEventsFor(300);
    EXPECT_TRUE(received.empty()) << "nothing is signalled before start()";
    EXPECT_TRUE(consumer.isStopped());

    consumer.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return int(received.size()) == total; }, 20000)) << received.size();
    EXPECT_TRUE(testenv::waitUntil([&] { return counters(queue) == QStringList({"0", "0", "1"}); }, kCtlWaitMs))
        << counters(queue).join(',').toStdString();
    testenv::processEventsFor(200);
    // Exactly once can be asked for here, unlike after a reconnection in mid-stream: no message
    // had been signalled before the connection was lost, so a second delivery is the first one the
    // receiver sees.
    for (const auto& [body, n] : received)
        ASSERT_EQ(n, 1) << body.constData();
    EXPECT_EQ(serverErrors.count(), 0);
    raw->deleteQueue(queue);
}

// Covers recovery on a live connection: the consumer must declare the queue, bind it and consume
// again without a reconnection to set it off.
TEST_F(Consumer, QueueDeletedUnderTheConsumerIsDeclaredAgain)
{
    const QString queue = unique("deleted");
    rabbit_man_ul consumer(settings(queue, true, {"d"}), 1, 0);
    QSignalSpy bodies(&consumer, &rabbit_man_ul::data_received);
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));
    const int mark = log->mark();
    raw->deleteQueue(queue); // an operator removes it; the broker cancels our consumer
    ASSERT_TRUE(testenv::waitUntil([&] { return consumersOn(queue) == 1 && consumer.isConsuming(); }, kCtlWaitMs))
        << log->since(mark).join('\n').toStdString();
    testenv::processEventsFor(200);
    // Arrives only if the binding was restored too; a queue that was merely declared again would
    // get nothing from this exchange.
    raw->publish(exchange, "d", "bound again");
    ASSERT_TRUE(testenv::waitUntil([&] { return bodies.count() == 1; }));
    raw->deleteQueue(queue);
}

// A second consume on the same channel would give the queue two consumers, and isConsuming() could
// not tell that from one. The broker's list is therefore what is checked.
TEST_F(Consumer, StartWhileConsumingKeepsOneConsumer)
{
    const QString queue = unique("once");
    rabbit_man_ul consumer(settings(queue, false, {"o"}), 1, 0);
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && consumersOn(queue) == 1; }, kCtlWaitMs));
    consumer.start();
    consumer.start();
    testenv::processEventsFor(300);
    EXPECT_EQ(consumersOn(queue), 1);
}

TEST_F(Consumer, InstanceSuffixNamesTheQueue)
{
    const QString base = unique("test_uplink");
    // The last two arguments shape the name: with 3 and 1 the queue becomes base_1_from_3, while
    // the 1 and 0 used by the other tests leave the name as given.
    rabbit_man_ul consumer(settings(base, false, {"i"}), 3, 1);
    EXPECT_EQ(consumer.queueName(), base + "_1_from_3");
    EXPECT_TRUE(testenv::waitUntil([&] { return consumersOn(base + "_1_from_3") == 1; }, kCtlWaitMs));
    // An empty answer means that no queue exists under the plain name, so the suffixed one was
    // declared in its place and not beside it.
    EXPECT_TRUE(queueInfo(base, {"name"}).isEmpty());
}
