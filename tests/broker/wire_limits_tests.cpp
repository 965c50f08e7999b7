// What cannot go on the wire (names and routing keys over AMQP's 255 bytes, arguments that
// cannot be encoded, a body over the largest message the server publishes) is refused alone:
// the connection and its channel stay up and the next command goes out.
#include "amqp_client.h"
#include "broker_test_util.h"
#include "logged_routing_key.h"
#include "raw_amqp.h"

#include <QSignalSpy>
#include <functional>
#include <gtest/gtest.h>

using namespace brokertest;
using tarvex::broker::AmqpClient;
using tarvex::broker::QueueDeclaration;

namespace {

class WireLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = &TestLog::instance();
        url = brokerUrl();
        ASSERT_FALSE(url.isEmpty());
        raw = std::make_unique<RawAmqp>(url);
        exchange = unique("limits.x");
        queue = unique("limits.q");
        raw->declareExchange(exchange);
        raw->declareQueue(queue, false, true);
        raw->bind(queue, exchange, "#");
        client.connectToBroker(url, "/", unique("limits"));
        ASSERT_TRUE(testenv::waitUntil([&] { return client.isConnected(); }));
    }
    void TearDown() override { raw->deleteExchange(exchange); }

    // Publishes one message and a "next" behind it; checks that the first arrives only when
    // `goesOut` and that "next" goes out at once either way. Returns the refusal lines.
    QStringList publishThenNext(const QString& to, const QByteArray& key, const QByteArray& body,
                                const QByteArray& contentType, bool goesOut)
    {
        const int mark = log->mark();
        EXPECT_TRUE(client.publish(to, key, body, contentType));
        EXPECT_TRUE(client.publish(exchange, "next", "next"));
        std::optional<RawMessage> m = raw->waitGet(queue);
        if (m && goesOut) {
            EXPECT_EQ(m->body, body);
            m = raw->waitGet(queue);
        }
        EXPECT_TRUE(m.has_value());
        if (m) {
            EXPECT_EQ(m->body, "next") << "the message after it goes out at once";
        }
        const QStringList refused = log->matching(mark, " was not published: ");
        if (goesOut) {
            EXPECT_TRUE(refused.isEmpty()) << refused.join('\n').toStdString();
        } else {
            EXPECT_EQ(refused.size(), 1) << log->since(mark).join('\n').toStdString();
        }
        return refused;
    }

    TestLog* log = nullptr;
    QString url;
    std::unique_ptr<RawAmqp> raw;
    QString exchange, queue;
    AmqpClient client;
};

QByteArray bytes(int n, char c) { return QByteArray(n, c); }

} // namespace

TEST_F(WireLimits, APublishThatCannotGoOnTheWireIsDroppedAloneAndTheNextGoesOut)
{
    QSignalSpy disconnected(&client, &AmqpClient::disconnected);
    const QByteArray twoByteKey = QString(128, QChar(0xE9)).toUtf8(); // 128 characters, 256 bytes
    struct Case {
        const char* name;
        QString exchange; // empty: the test's exchange
        QByteArray key;
        QByteArray contentType;
        const char* problem; // empty: goes out
    } cases[] = {
        {"a routing key of 255 bytes goes out", {}, bytes(255, 'k'), "text/plain", ""},
        {"a routing key of 256 bytes", {}, bytes(256, 'k'), "text/plain", "routing key of 256 bytes, AMQP allows 255"},
        {"a routing key of 128 two-byte characters", {}, twoByteKey, "text/plain",
         "routing key of 256 bytes, AMQP allows 255"},
        {"an exchange name of 300 bytes", QString(300, 'x'), "k", "text/plain",
         "exchange name of 300 bytes, AMQP allows 255"},
        {"a content type of 256 bytes", {}, "k", bytes(256, 'c'), "content type of 256 bytes, AMQP allows 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool goesOut = *c.problem == '\0';
        const QStringList refused =
            publishThenNext(c.exchange.isEmpty() ? exchange : c.exchange, c.key, c.name, c.contentType, goesOut);
        if (!goesOut && refused.size() == 1) {
            EXPECT_TRUE(refused[0].contains(" Error ")) << refused[0].toStdString();
            EXPECT_TRUE(refused[0].endsWith(c.problem)) << refused[0].toStdString();
            EXPECT_FALSE(refused[0].contains(QString::fromUtf8(c.key))) << "routing keys may carry API keys";
        }
    }
    EXPECT_EQ(disconnected.count(), 0);
}

TEST_F(WireLimits, AQueueCommandThatCannotGoOnTheWireIsRefusedAloneAndReported)
{
    QSignalSpy disconnected(&client, &AmqpClient::disconnected);
    QSignalSpy refused(&client, &AmqpClient::refused);
    QSignalSpy bound(&client, &AmqpClient::queueBound);
    const QString longName = QString(256, 'q');
    QueueDeclaration badArguments;
    badArguments.name = unique("limits.args");
    badArguments.arguments.insert("x-list", QStringList{"a", "b"});
    QueueDeclaration longDeclaration;
    longDeclaration.name = longName;
    struct Case {
        const char* name;
        std::function<void()> ask;
        QString queue;
        const char* why;
    } cases[] = {
        {"a binding key of 256 bytes", [&] { client.bindQueue(queue, exchange, QString(256, 'k')); }, queue,
         "routing key of 256 bytes, AMQP allows 255"},
        {"a binding to an exchange name of 256 bytes", [&] { client.bindQueue(queue, QString(256, 'x'), "k"); }, queue,
         "exchange name of 256 bytes, AMQP allows 255"},
        {"a declaration of a queue name of 256 bytes", [&] { client.declareQueue(longDeclaration); }, longName,
         "queue name of 256 bytes, AMQP allows 255"},
        {"a deletion of a queue name of 256 bytes", [&] { client.deleteQueue(longName); }, longName,
         "queue name of 256 bytes, AMQP allows 255"},
        {"consuming a queue name of 256 bytes", [&] { client.consume(longName); }, longName,
         "queue name of 256 bytes, AMQP allows 255"},
        {"a declaration with an argument that cannot be encoded", [&] { client.declareQueue(badArguments); },
         badArguments.name, "its arguments cannot be encoded"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int mark = log->mark();
        c.ask();
        client.bindQueue(queue, exchange, "after.refusal");
        ++n;
        ASSERT_TRUE(testenv::waitUntil([&] { return refused.count() == n && bound.count() == n; }))
            << log->since(mark).join('\n').toStdString();
        EXPECT_EQ(refused.at(n - 1).at(0).toString(), c.queue);
        EXPECT_TRUE(refused.at(n - 1).at(1).toString().startsWith(c.why)) << refused.at(n - 1).at(1).toString().toStdString();
        EXPECT_EQ(log->matching(mark, "a queue command was refused: ").size(), 1) << log->since(mark).join('\n').toStdString();
    }
    EXPECT_EQ(disconnected.count(), 0);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(WireLimits, ABodyOverTheLargestMessageIsRefusedAloneWithItsSizeAndMaskedRoutingKey)
{
    QSignalSpy disconnected(&client, &AmqpClient::disconnected);
    QSignalSpy channelClosed(&client, &AmqpClient::serverError);
    const MaxMessageBytesScope limit(1024);
    struct Case {
        const char* name;
        int bodyBytes;
        QByteArray key;
        const char* problem; // empty: goes out
        const char* shownKey;
    } cases[] = {
        {"a body at the limit goes out", 1024, "api-key-1.0.ul.T1.P2.7", "", ""},
        {"a body one byte over", 1025, "api-key-1.0.ul.T1.P2.7",
         "body of 1025 bytes, above the maximum message size of 1024 bytes", "\"****.0.ul.T1.P2.7\""},
        {"a reply key without a dot", 5000, "api-key-1",
         "body of 5000 bytes, above the maximum message size of 1024 bytes", "\"****\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool goesOut = *c.problem == '\0';
        const QStringList refused =
            publishThenNext(exchange, c.key, QByteArray(c.bodyBytes, 'b'), "application/octet-stream", goesOut);
        if (goesOut || refused.size() != 1)
            continue;
        EXPECT_TRUE(refused[0].contains(" Error ")) << refused[0].toStdString();
        const QString sizeAndKey = QStringLiteral("a message of %1 bytes to %2").arg(c.bodyBytes).arg(c.shownKey);
        EXPECT_TRUE(refused[0].contains(sizeAndKey)) << refused[0].toStdString();
        EXPECT_TRUE(refused[0].endsWith(c.problem)) << refused[0].toStdString();
        EXPECT_FALSE(refused[0].contains("api-key-1")) << "routing keys carry API keys";
        // Longer than the random part of the test's names, which may hold "bbbb" by chance.
        EXPECT_FALSE(refused[0].contains(QString(16, 'b'))) << "never the body";
    }
    EXPECT_EQ(disconnected.count(), 0);
    EXPECT_EQ(channelClosed.count(), 0);
}

// The broker's own max_message_size (128 MiB by default) is the default limit: a larger body
// would make it close the channel, and the messages behind it would be lost with it.
TEST_F(WireLimits, ABodyOverTheBrokersOwnLimitNeverReachesItAndTheChannelStaysUp)
{
    QSignalSpy channelClosed(&client, &AmqpClient::serverError);
    const int mark = log->mark();
    const quint64 generation = client.generation();
    ASSERT_TRUE(client.publish(exchange, "big", QByteArray(int(tarvex::kDefaultMaxMessageBytes) + 1, 'b')));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(client.publish(exchange, "next", QByteArray::number(i)));
    for (int i = 0; i < 20; ++i) {
        const std::optional<RawMessage> m = raw->waitGet(queue);
        ASSERT_TRUE(m.has_value()) << "message " << i << " lost; " << log->since(mark).join('\n').toStdString();
        EXPECT_EQ(m->body, QByteArray::number(i));
    }
    EXPECT_EQ(channelClosed.count(), 0) << log->since(mark).join('\n').toStdString();
    EXPECT_EQ(client.generation(), generation) << "the same channel";
    EXPECT_EQ(log->matching(mark, "body of 134217729 bytes, above the maximum message size of 134217728 bytes").size(),
              1);
}

TEST(LoggedRoutingKey, TheFirstPartIsMaskedAndControlCharactersShown)
{
    struct Case {
        const char* name;
        QByteArray key;
        QString shown;
    } cases[] = {
        {"client traffic", "k1.0.ul.T1.P2.1234", "****.0.ul.T1.P2.1234"},
        {"a key without a dot", "reply-key", "****"},
        {"empty", "", ""},
        {"a dot first", ".rest", "****.rest"},
        {"control characters", QByteArray("k.a\r\nb\x01", 8), "****.a??b?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvex::broker::logged_routing_key(c.key), c.shown) << c.name;
}
