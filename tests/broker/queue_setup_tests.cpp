// A queue set up on a channel of its own: every step confirmed, the queue bound as asked, and
// a step the broker refuses answered for that setup alone while the client's own channel
// stays up, within a broker that allows the connection two channels only.
#include "amqp_client.h"
#include "broker_test_util.h"
#include "raw_amqp.h"

#include <QSignalSpy>
#include <amqp.h>
#include <gtest/gtest.h>

using namespace brokertest;
using tarvex::broker::AmqpClient;
using tarvex::broker::QueueSetup;

namespace {

class QueueSetupApart : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestLog::instance();
        url = brokerUrl();
        ASSERT_FALSE(url.isEmpty());
        raw = std::make_unique<RawAmqp>(url);
        exchange = unique("setup-x");
        raw->declareExchange(exchange);
        // Two channels: the client's own and the one a setup opens beside it.
        client.connectToBroker(url + "?channel_max=2", "/", unique("setup"));
        ASSERT_TRUE(testenv::waitUntil([&] { return client.isConnected(); }));
    }
    void TearDown() override
    {
        for (const QString& q : made)
            raw->deleteQueue(q);
        raw->deleteExchange(exchange);
    }
    QueueSetup setup(const QString& queue, const QStringList& keys)
    {
        made << queue;
        QueueSetup s;
        s.id = ++lastId;
        s.declaration.name = queue;
        s.declaration.durable = true;
        s.declaration.arguments.insert("x-max-length", 10);
        s.exchange = exchange;
        s.routingKeys = keys;
        return s;
    }
    // The answer to setup `id`: "done", or "<step> <code> <text>".
    QString answer(quint64 id)
    {
        QString got;
        QObject scope;
        QObject::connect(&client, &AmqpClient::queueSetUp, &scope, [&](quint64 i, const QString&) {
            if (i == id)
                got = "done";
        });
        QObject::connect(&client, &AmqpClient::queueSetupRefused, &scope,
                         [&](quint64 i, int step, int code, const QString& text) {
                             if (i == id)
                                 got = QStringLiteral("%1 %2 %3").arg(step).arg(code).arg(text);
                         });
        EXPECT_TRUE(testenv::waitUntil([&] { return !got.isEmpty(); }, 20000)) << "setup " << id;
        return got;
    }

    QString url;
    std::unique_ptr<RawAmqp> raw;
    QString exchange;
    AmqpClient client;
    QStringList made;
    quint64 lastId = 0;
};

} // namespace

TEST_F(QueueSetupApart, DeclaresAndBindsAndReplacesTheQueue)
{
    const QString queue = unique("guest.setup");
    client.setUpQueueApart(setup(queue, {"a.#", "b.#"}));
    EXPECT_EQ(answer(lastId), "done");
    raw->publish(exchange, "b.1", "to b");
    const auto m = raw->waitGet(queue);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body, "to b");

    // Deleted first, so other arguments are taken.
    QueueSetup again = setup(queue, {"c.#"});
    again.deleteFirst = true;
    again.declaration.arguments.insert("x-max-length", 20);
    client.setUpQueueApart(again);
    EXPECT_EQ(answer(lastId), "done");
    EXPECT_TRUE(queueInfo(queue, {"arguments"}).value(0).contains("20"));
    raw->publish(exchange, "a.1", "to a, unbound now");
    raw->publish(exchange, "c.1", "to c");
    const auto c = raw->waitGet(queue);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->body, "to c");
}

TEST_F(QueueSetupApart, ARefusedStepIsAnsweredAloneAndTheClientsChannelStaysUp)
{
    QSignalSpy serverErrors(&client, &AmqpClient::serverError);
    QSignalSpy disconnected(&client, &AmqpClient::disconnected);

    const QString taken = unique("guest.taken");
    raw->declareQueue(taken, true); // no arguments: a declaration with them is refused
    made << taken;
    // Another connection's exclusive queue cannot be deleted.
    const QString locked = unique("guest.locked");
    RawAmqp owner(url);
    const QByteArray lockedName = locked.toUtf8();
    amqp_queue_declare(owner.handle(), 1, amqp_bytes_t{size_t(lockedName.size()), const_cast<char*>(lockedName.data())},
                       0, 0, 1, 1, amqp_empty_table);
    ASSERT_EQ(amqp_get_rpc_reply(owner.handle()).reply_type, AMQP_RESPONSE_NORMAL);

    struct Case {
        const char* name;
        std::function<QueueSetup()> make;
        QString answer; // how it starts
    };
    const Case cases[] = {
        {"declared before with other arguments", [&] { return setup(taken, {"k.#"}); },
         QStringLiteral("%1 406 PRECONDITION_FAILED").arg(QueueSetup::Declaring)},
        {"bound to an exchange that does not exist",
         [&] {
             QueueSetup s = setup(unique("guest.unbound"), {"k.#"});
             s.exchange = unique("no-such-x");
             return s;
         },
         QStringLiteral("%1 404 NOT_FOUND").arg(QueueSetup::Binding)},
        {"deleting another connection's exclusive queue",
         [&] {
             QueueSetup s = setup(locked, {"k.#"});
             s.deleteFirst = true;
             return s;
         },
         QStringLiteral("%1 405 RESOURCE_LOCKED").arg(QueueSetup::Deleting)},
        {"a routing key too long for the wire", [&] { return setup(unique("guest.long"), {QString(256, 'k')}); },
         QStringLiteral("%1 0 routing key").arg(QueueSetup::Declaring)},
    };
    for (const Case& c : cases) {
        client.setUpQueueApart(c.make());
        const QString got = answer(lastId);
        EXPECT_TRUE(got.startsWith(c.answer)) << c.name << ": " << got.toStdString();
        // The next setup works on the same client.
        client.setUpQueueApart(setup(unique("guest.next"), {"n.#"}));
        EXPECT_EQ(answer(lastId), "done") << "after: " << c.name;
    }
    EXPECT_EQ(serverErrors.count(), 0);
    EXPECT_EQ(disconnected.count(), 0);
    EXPECT_TRUE(client.isConnected());
}
