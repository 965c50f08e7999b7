// The AMQP client and the publisher against the test broker.
#include "amqp_client.h"
#include "logged_routing_key.h"
#include "broker_test_util.h"
#include "rabbit_man.h"
#include "raw_amqp.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

using namespace brokertest;
using tarvex::broker::AmqpClient;
using tarvex::broker::QueueDeclaration;

namespace {

class BrokerClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = &TestLog::instance();
        url = brokerUrl();
        ASSERT_FALSE(url.isEmpty());
    }
    bool connect(AmqpClient& c, const QString& name)
    {
        c.connectToBroker(url, "/", name);
        return testenv::waitUntil([&] { return c.isConnected(); });
    }
    TestLog* log = nullptr;
    QString url;
};

} // namespace

TEST_F(BrokerClient, DeclaresAGuestQueueWithA64BitExpiry)
{
    AmqpClient client;
    ASSERT_TRUE(connect(client, unique("guest-test")));
    QSignalSpy declared(&client, &AmqpClient::queueDeclared);

    QueueDeclaration d;
    d.name = unique("guest.key1");
    d.durable = true;
    const qint64 expiresMs = qint64(2592000 - 1) * 1000; // the largest expiry the command allows
    ASSERT_GT(expiresMs, qint64(1) << 31);
    d.arguments.insert("x-expires", expiresMs);
    d.arguments.insert("x-max-length", 9999);
    client.declareQueue(d);
    ASSERT_TRUE(testenv::waitUntil([&] { return declared.count() == 1; }));
    EXPECT_EQ(declared.at(0).at(0).toString(), d.name);

    const QStringList info = queueInfo(d.name, {"durable", "arguments"});
    ASSERT_EQ(info.size(), 2);
    EXPECT_EQ(info[0], "true");
    EXPECT_TRUE(info[1].contains("2591999000")) << info[1].toStdString();
    EXPECT_TRUE(info[1].contains("9999")) << info[1].toStdString();
    RawAmqp(url).deleteQueue(d.name);
}

TEST_F(BrokerClient, PublishToAMissingExchangeDoesNotBreakLaterPublishes)
{
    RawAmqp raw(url);
    const QString queue = unique("after-missing");
    raw.declareQueue(queue, false, true);

    AmqpClient client;
    ASSERT_TRUE(connect(client, unique("missing-x")));
    QSignalSpy errors(&client, &AmqpClient::serverError);
    QSignalSpy connected(&client, &AmqpClient::connected);
    ASSERT_TRUE(client.publish(unique("no.such.exchange"), "k", "lost"));
    ASSERT_TRUE(testenv::waitUntil([&] { return errors.count() == 1 && connected.count() == 1; }));
    EXPECT_EQ(errors.at(0).at(0).toInt(), 404);

    ASSERT_TRUE(client.publish("", queue.toUtf8(), "after"));
    const auto m = raw.waitGet(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body, "after");
}

TEST_F(BrokerClient, RefusedDeclarationIsReportedAndTheChannelRecovers)
{
    RawAmqp raw(url);
    const QString queue = unique("durable-one");
    raw.declareQueue(queue, true, false);

    AmqpClient client;
    ASSERT_TRUE(connect(client, unique("refused")));
    QSignalSpy errors(&client, &AmqpClient::serverError);
    QSignalSpy connected(&client, &AmqpClient::connected);
    QueueDeclaration d;
    d.name = queue;
    d.autoDelete = true; // differs from the existing queue: PRECONDITION_FAILED
    client.declareQueue(d);
    ASSERT_TRUE(testenv::waitUntil([&] { return errors.count() == 1 && connected.count() == 1; }));
    EXPECT_EQ(errors.at(0).at(0).toInt(), 406);
    EXPECT_TRUE(client.isConnected());
    raw.deleteQueue(queue);
}

TEST_F(BrokerClient, ACallQueuedWhileDeliveriesPileUpRunsBeforeMostOfThem)
{
    // A thousand deliveries arrive while the owner is busy: a call queued then (as a storage
    // thread queues the acknowledgement that lets the next commit start) waits behind a turn's
    // share of them or two, not behind all of them; the deliveries keep their order.
    constexpr int kMessages = 1000;
    RawAmqp raw(url);
    const QString queue = unique("piling-up");
    raw.declareQueue(queue, false, false);
    for (int i = 0; i < kMessages; ++i)
        raw.publish(QString(), queue, QByteArray::number(i));

    AmqpClient client;
    ASSERT_TRUE(connect(client, unique("piling-up")));
    int received = 0;
    QByteArray order;
    QObject::connect(&client, &AmqpClient::messageReceived, [&](const tarvex::broker::AmqpDelivery& d) {
        order += d.body + ',';
        client.ack(d);
        ++received;
    });
    client.setQos(kMessages);
    client.consume(queue);
    // Busy without turning the event loop until the messages have reached the client, within
    // a bound against deliveries that never come.
    for (int i = 0; i < 600 && client.eventsWaiting() < kMessages; ++i)
        QThread::msleep(50);
    ASSERT_GE(client.eventsWaiting(), kMessages) << "the deliveries did not reach the client";
    int receivedWhenTheCallRan = -1;
    QMetaObject::invokeMethod(
        &client, [&] { receivedWhenTheCallRan = received; }, Qt::QueuedConnection);
    ASSERT_TRUE(testenv::waitUntil([&] { return received == kMessages; }, 30000));

    EXPECT_GE(receivedWhenTheCallRan, 0);
    EXPECT_LE(receivedWhenTheCallRan, 2 * AmqpClient::kEventsPerTurn);
    QByteArray expected;
    for (int i = 0; i < kMessages; ++i)
        expected += QByteArray::number(i) + ',';
    EXPECT_EQ(order, expected);
    raw.deleteQueue(queue);
}

TEST_F(BrokerClient, TuningOptionsReachTheBrokerAndChannelsStayWithinItsLimit)
{
    RawAmqp raw(url);
    const QString queue = unique("durable-limit");
    raw.declareQueue(queue, true, false);

    const int mark = log->mark();
    const QString name = unique("tuned");
    AmqpClient client;
    client.connectToBroker(url + "?channel_max=2&frame_max=8192&depth=1&server_name_indication=x", "/", name);
    ASSERT_TRUE(testenv::waitUntil([&] { return client.isConnected(); }));
    const QStringList warned = log->matching(mark, "broker URL options this client does not use");
    ASSERT_EQ(warned.size(), 1) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(warned[0].endsWith(": " + name + ": broker URL options this client does not use, ignored: "
                                   "depth, server_name_indication"))
        << warned[0].toStdString();

    QStringList tuning;
    for (const QString& line :
         ctlLines({"list_connections", "-q", "--no-table-headers", "client_properties", "channel_max", "frame_max"}))
        if (line.contains(name))
            tuning = line.split('\t').mid(1);
    EXPECT_EQ(tuning, QStringList({"2", "8192"}));

    // Every refused declaration costs the channel; the next one must stay within the two the
    // broker agreed to, or the broker closes the whole connection.
    QSignalSpy errors(&client, &AmqpClient::serverError);
    QSignalSpy connected(&client, &AmqpClient::connected);
    QueueDeclaration d;
    d.name = queue;
    d.autoDelete = true; // differs from the existing queue: PRECONDITION_FAILED
    for (int i = 1; i <= 3; ++i) {
        client.declareQueue(d);
        ASSERT_TRUE(testenv::waitUntil([&] { return errors.count() == i && connected.count() == i; }, 10000))
            << "refusal " << i << "\n" << log->since(mark).join('\n').toStdString();
    }
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(log->matching(mark, name + ": connection to").filter(" lost").isEmpty())
        << log->since(mark).join('\n').toStdString();
    raw.deleteQueue(queue);
}

TEST_F(BrokerClient, EmptyUrlStaysDisconnectedWithAnErrorLine)
{
    const int mark = log->mark();
    rabbit_man_dl publisher("", "messages", "/");
    testenv::processEventsFor(300);
    EXPECT_FALSE(publisher.isConnected());
    EXPECT_EQ(log->matching(mark, " Error ").filter("no broker URL configured").size(), 1) << log->since(mark).join('\n').toStdString();
}

TEST_F(BrokerClient, LogLinesNeverCarryThePassword)
{
    const int mark = log->mark();
    {
        rabbit_man_dl publisher("amqp://station:hunter2secret@127.0.0.1:1/", "x", "/");
        testenv::processEventsFor(300);
        publisher.publish_string("device key 00112233", "station.7");
    }
    const QString all = log->since(mark).join('\n');
    EXPECT_FALSE(all.contains("hunter2secret")) << all.toStdString();
    EXPECT_FALSE(all.contains("00112233")) << all.toStdString();
}

// ---- the publisher (rabbit_man_dl) -----------------------------------------------------------

class Publisher : public BrokerClient {};

TEST_F(Publisher, PublishesWithTheContentTypeOnly)
{
    RawAmqp raw(url);
    const QString exchange = unique("pub.x");
    const QString queue = unique("pub.q");
    raw.declareExchange(exchange);
    raw.declareQueue(queue, false, true);
    raw.bind(queue, exchange, "station.#");

    rabbit_man_dl publisher(url, exchange, "/");
    ASSERT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }));

    struct Case {
        const char* name;
        QByteArray body;
        QByteArray key;
        QString expectedKey;
    } cases[] = {
        {"plain", "{\"a\":1}", "station.42", "station.42"},
        {"empty body", "", "station.1", "station.1"},
        {"zero byte cuts the key", "x", QByteArray("station.9\0garbage", 17), "station.9"},
        {"binary body", QByteArray("\x00\x01\xff", 3), "station.2", "station.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publisher.publish_string(c.body, c.key);
        const auto m = raw.waitGet(queue);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->body, c.body);
        EXPECT_EQ(m->routingKey, c.expectedKey);
        EXPECT_EQ(m->exchange, exchange);
        EXPECT_EQ(m->contentType, "application/octet-stream");
        EXPECT_FALSE(m->hasDeliveryMode);
    }
    raw.deleteExchange(exchange);
}

TEST_F(Publisher, EmptyExchangeNameUsesTheDefaultExchange)
{
    RawAmqp raw(url);
    const QString queue = unique("backend.caller");
    raw.declareQueue(queue, false, true);
    rabbit_man_dl publisher(url, "", "/");
    ASSERT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }));
    publisher.publish_string("hello", queue.toUtf8());
    const auto m = raw.waitGet(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body, "hello");
}

TEST_F(Publisher, PublishWhileDownIsDroppedWithOneErrorLineAndTheRestCountedOnReconnection)
{
    RawAmqp raw(url);
    const QString queue = unique("down.q");
    raw.declareQueue(queue, false, true);
    rabbit_man_dl publisher(url, "", "/");
    ASSERT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }));
    // Force the connection down (the publisher names its connection "rabbit_man_dl <exchange>");
    // the client waits a second before reconnecting.
    ASSERT_GE(closeConnections("rabbit_man_dl "), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return !publisher.isConnected(); }));
    const int mark = log->mark();
    publisher.publish_string("secret body", queue.toUtf8());
    const QStringList lines = log->matching(mark, " Rabbit_man_dl: Publish on disconnected: ");
    ASSERT_EQ(lines.size(), 1) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(" Error ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(tarvex::broker::logged_routing_key(queue.toUtf8()) + ": 11 bytes"))
        << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(queue)) << "the key's first part, a client's API key on the API exchange, is masked";
    EXPECT_FALSE(lines[0].contains("secret body"));
    publisher.publish_string("more", queue.toUtf8());
    publisher.publish_string("and more", queue.toUtf8());
    EXPECT_EQ(log->matching(mark, " Rabbit_man_dl: Publish on disconnected: ").size(), 1) << "counted, not logged";

    // Nothing is sent once the connection is back; the count is.
    ASSERT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }));
    const QStringList after = log->matching(mark, " Rabbit_man_dl: Publish on disconnected: ");
    ASSERT_EQ(after.size(), 2) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(after[1].endsWith("2 more messages, 12 bytes, dropped since the last line")) << after[1].toStdString();
    publisher.publish_string("marker", queue.toUtf8());
    const auto m = raw.waitGet(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body, "marker");
}

TEST_F(Publisher, MissingExchangeWorksOnceItExists)
{
    RawAmqp raw(url);
    const QString exchange = unique("late.x");
    const QString queue = unique("late.q");
    rabbit_man_dl publisher(url, exchange, "/");
    QSignalSpy errors(&publisher.client(), &AmqpClient::serverError);
    ASSERT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }));
    publisher.publish_string("lost", "k");
    ASSERT_TRUE(testenv::waitUntil([&] { return errors.count() == 1 && publisher.isConnected(); }));

    raw.declareExchange(exchange, "direct");
    raw.declareQueue(queue, false, true);
    raw.bind(queue, exchange, "k");
    publisher.publish_string("kept", "k");
    const auto m = raw.waitGet(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body, "kept");
    raw.deleteExchange(exchange);
}

TEST_F(Publisher, DeferredPublisherConnectsOnStart)
{
    const QString exchange = "";
    rabbit_man_dl publisher(url, exchange, "/", nullptr, true);
    testenv::processEventsFor(300);
    EXPECT_FALSE(publisher.isConnected());
    publisher.start();
    EXPECT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }));
}

// ---- dead peers ---------------------------------------------------------------------------

namespace {

// Forwards TCP connections to the broker; freeze() silences the ones open now, as a broker
// host that vanished from the network would, while new connections still get through.
class FreezingProxy : public QObject {
public:
    explicit FreezingProxy(const QUrl& target) : target_(target)
    {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = server_.nextPendingConnection()) {
                auto* out = new QTcpSocket(in);
                out->connectToHost(target_.host(), quint16(target_.port()));
                auto frozen = std::make_shared<bool>(false);
                pipes_.push_back(frozen);
                QObject::connect(in, &QTcpSocket::readyRead, in, [in, out, frozen] {
                    const QByteArray d = in->readAll();
                    if (!*frozen)
                        out->write(d);
                });
                QObject::connect(out, &QTcpSocket::readyRead, in, [in, out, frozen] {
                    const QByteArray d = out->readAll();
                    if (!*frozen)
                        in->write(d);
                });
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    void freeze()
    {
        for (auto& f : pipes_)
            *f = true;
    }

private:
    QUrl target_;
    QTcpServer server_;
    std::vector<std::shared_ptr<bool>> pipes_;
};

} // namespace

TEST_F(BrokerClient, NoticesADeadPeerByItsMissingHeartbeats)
{
    FreezingProxy proxy{QUrl(url)};
    AmqpClient client;
    QSignalSpy connected(&client, &AmqpClient::connected);
    QSignalSpy disconnected(&client, &AmqpClient::disconnected);
    client.connectToBroker(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/?heartbeat=1").arg(proxy.port()), "/",
                           unique("heartbeat"));
    ASSERT_TRUE(testenv::waitUntil([&] { return client.isConnected(); }));
    const int mark = log->mark();
    proxy.freeze();
    ASSERT_TRUE(testenv::waitUntil([&] { return disconnected.count() == 1; }, 10000));
    EXPECT_FALSE(log->matching(mark, "heartbeat").isEmpty()) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(testenv::waitUntil([&] { return connected.count() == 2; }, 10000)) << "reconnects through a fresh connection";
}

TEST_F(BrokerClient, StaysConnectedThroughCommandsAnsweredForLongerThanTheHeartbeatAllows)
{
    // The broker sends no heartbeat while it answers our commands; those answers must count
    // as heard from it, or a client kept busy declaring queues drops a healthy connection.
    AmqpClient client;
    QSignalSpy declared(&client, &AmqpClient::queueDeclared);
    QSignalSpy disconnected(&client, &AmqpClient::disconnected);
    client.connectToBroker(url + QStringLiteral("?heartbeat=1"), "/", unique("busy-heartbeat"));
    ASSERT_TRUE(testenv::waitUntil([&] { return client.isConnected(); }));

    QueueDeclaration d;
    d.name = unique("busy.queue");
    QElapsedTimer busy;
    busy.start();
    int answered = 0;
    while (busy.elapsed() < 5000 && disconnected.isEmpty()) { // beyond twice the heartbeat, plus a second
        client.declareQueue(d);
        ASSERT_TRUE(testenv::waitUntil([&] { return declared.count() > answered || !disconnected.isEmpty(); }));
        answered = declared.count();
    }
    EXPECT_TRUE(disconnected.isEmpty()) << "dropped after " << answered << " answered declarations";
    EXPECT_GT(answered, 10);
    RawAmqp(url).deleteQueue(d.name);
}

TEST_F(BrokerClient, ConfiguredVirtualHostWinsOverTheUrl)
{
    const QString vhost = unique("tarvex-vhost");
    testenv::rabbitmqctl({"add_vhost", vhost});
    testenv::rabbitmqctl({"set_permissions", "-p", vhost, "guest", ".*", ".*", ".*"});
    {
        const QString queue = unique("in.vhost");
        rabbit_man_ul consumer(url, queue, vhost, 1, 0, true); // the URL names "/"
        ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming(); }));
        EXPECT_TRUE(testenv::waitUntil([&] {
            return ctlLines({"list_queues", "-p", vhost, "-q", "--no-table-headers", "name"}).contains(queue);
        }));
    }
    testenv::rabbitmqctl({"delete_vhost", vhost});
}

TEST_F(BrokerClient, RefusedLoginStaysDownWithoutShowingThePassword)
{
    QUrl wrong(url);
    wrong.setPassword("not-the-password");
    const int mark = log->mark();
    AmqpClient client;
    client.connectToBroker(wrong.toString(), "/", unique("bad-login"));
    testenv::processEventsFor(500);
    EXPECT_FALSE(client.isConnected());
    const QStringList lines = log->matching(mark, "login refused");
    ASSERT_FALSE(lines.isEmpty()) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(" Warning "));
    EXPECT_FALSE(log->since(mark).join('\n').contains("not-the-password"));
}
