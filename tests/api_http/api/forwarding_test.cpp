// The main broker connection as the HTTP thread uses it: a "dl" forwarded from the HTTP thread
// is published on the connection's own thread, and not at all once the connection is gone.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QThread>
#include <atomic>

#include "forwarding_api_connection.h"
#include "test_env.h"

namespace {

class FakeConnection : public QObject, public ApiConnection {
public:
    void send_result(const QJsonObject& doc, const QString& key) override
    {
        thread = QThread::currentThread();
        sent = doc;
        routing_key = key;
        ++calls;
    }
    bool isSecondary() const override { return true; }
    QObject* asQObject() override { return this; }
    QString exchangeName() const override { return "api.exchange"; }

    QThread* thread = nullptr;
    QJsonObject sent;
    QString routing_key;
    std::atomic<int> calls{0};
};

} // namespace

TEST(ForwardingApiConnection, PublishesOnTheConnectionsThread)
{
    FakeConnection main;
    tarvex::http::ForwardingApiConnection forwarding(main);
    EXPECT_FALSE(forwarding.isSecondary()); // the HTTP API is never the secondary connection
    EXPECT_EQ(forwarding.exchangeName(), "api.exchange");
    EXPECT_EQ(forwarding.asQObject(), &main);

    std::unique_ptr<QThread> http(QThread::create([&] {
        forwarding.send_result(QJsonObject{{"msg_type", "dl"}}, "cmd.in.ostrel");
    }));
    http->start();
    http->wait();
    EXPECT_TRUE(testenv::waitUntil([&] { return main.calls == 1; }));
    EXPECT_EQ(main.thread, QThread::currentThread());
    EXPECT_EQ(main.sent, (QJsonObject{{"msg_type", "dl"}}));
    EXPECT_EQ(main.routing_key, "cmd.in.ostrel");
}

TEST(ForwardingApiConnection, NothingAfterTheConnectionIsGone)
{
    auto main = std::make_unique<FakeConnection>();
    tarvex::http::ForwardingApiConnection forwarding(*main);
    forwarding.send_result(QJsonObject(), "cmd.in.ostrel"); // queued, not yet delivered
    EXPECT_EQ(main->calls, 0);
    main.reset();
    testenv::processEventsFor(50); // the queued call goes with its target
}
