// The command API in the running server: the main and the secondary connection answer
// over the broker; "stop" from a user changes nothing, from an administrator it is answered
// and then ends the process with status 0.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "broker_test_util.h"
#include "raw_amqp.h"
#include "tarvex_run.h"
#include "test_env.h"

namespace {

// Each test gets its own server process and its own names on the broker. Both connections answer
// into the one reply queue, so a test has to take each reply before it sends the next request, or
// it reads the wrong one.
class CommandApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString tag = brokertest::unique(QStringLiteral("cmdapi"));
        exchange = tag + ".x";
        replyKey = tag + ".replies";
        replyQueue = tag + ".reply_queue";
        mainKey = tag + ".main";
        secondaryKey = tag + ".secondary";
        client = std::make_unique<RawAmqp>(testenv::amqpUrl());
        ASSERT_TRUE(client->ok());
        client->declareExchange(exchange);
        client->declareQueue(replyQueue);
        // Bound before the server starts: an exchange drops a message that no queue is bound for,
        // and the reply would be lost.
        client->bind(replyQueue, exchange, replyKey);

        TarvexRun::Ini ini = run.baseIni(tag + ".stations", tag + ".ul");
        ini["API_AMQP_SETTINGS"] = {{"R_LOGIN", testenv::amqpUrl()}, {"R_VHOST", "/"}, {"R_EXCHANGE", exchange},
                                    {"R_QUEUE_NAME", tag + ".api"}, {"R_QUEUE_BIND", mainKey}};
        ini["SECONDARY_API_AMQP_SETTINGS"] = {{"ENABLE", "true"}, {"R_LOGIN", testenv::amqpUrl()}, {"R_VHOST", "/"},
                                              {"R_EXCHANGE", exchange}, {"R_QUEUE_NAME", tag + ".api_sec"},
                                              {"R_QUEUE_BIND", secondaryKey}};
        client->declareExchange(tag + ".stations");
        run.writeIni(ini);
        run.start();
    }

    void TearDown() override
    {
        // Still running only when a test failed before its "stop" took effect.
        if (run.running())
            run.terminate();
        client->deleteQueue(replyQueue);
        client->deleteExchange(exchange);
    }

    void send(const QString& key, QJsonObject request)
    {
        // Replaces any "sender" the caller set; the request is a copy, so the caller's object
        // stays as it was.
        request.insert("sender", replyKey);
        client->publish(exchange, key, QJsonDocument(request).toJson(QJsonDocument::Compact));
    }

    std::optional<QJsonObject> reply(int timeoutMs = 10000)
    {
        const std::optional<RawMessage> m = client->waitGet(replyQueue, timeoutMs);
        if (!m)
            return std::nullopt;
        // A body that is not a JSON object gives an empty object, so nullopt means only that
        // nothing came in time.
        return QJsonDocument::fromJson(m->body).object();
    }

    // Asks "stats" on `key` until an answer comes (the connection is up by then).
    bool answersOn(const QString& key)
    {
        // A request sent before the server's queue is bound is lost, so it is sent anew: 40 tries
        // of 500 ms, about 20 s of silence before giving up.
        for (int attempt = 0; attempt < 40; ++attempt) {
            send(key, {{"msg_type", "stats"}, {"cmd_id", "ready"}});
            if (const auto r = reply(500)) {
                // Earlier tries may be answered late: when the third gets the first answer, two
                // more can follow. They are drained here, or a later reply() would take one for
                // its own.
                testenv::processEventsFor(300);
                while (client->get(replyQueue)) {
                }
                return r->value("cmd_id").toString() == "ready";
            }
        }
        return false;
    }

    TarvexRun run;
    std::unique_ptr<RawAmqp> client;
    QString exchange, replyKey, replyQueue, mainKey, secondaryKey;
};

} // namespace

TEST_F(CommandApi, StopIsRefusedToAUserAndEndsTheServerForAnAdministrator)
{
    ASSERT_TRUE(answersOn(mainKey)) << run.mainLog().toStdString();
    ASSERT_TRUE(answersOn(secondaryKey)) << run.mainLog().toStdString();
    {
        // The keys go straight into the server's database, which is in place once it has answered.
        // Role 0 may stop the server, role 1 may not.
        SqliteFile db(run.path("tarvex.db3"));
        db.exec("INSERT INTO clients (apikey, role) VALUES ('adm', 0), ('usr', 1)");
    }

    // The secondary connection stays silent for what is not a command of its own.
    send(secondaryKey, {{"msg_type", "no_such_command"}});
    EXPECT_FALSE(reply(500).has_value());

    send(mainKey, {{"msg_type", "stop"}, {"api_key", "usr"}});
    std::optional<QJsonObject> r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("data").toObject().value("message").toString(), "Operation not permited");
    // Leaves a shutdown wrongly begun by the refused "stop" time to show.
    testenv::processEventsFor(300);
    EXPECT_TRUE(run.running());

    send(mainKey, {{"msg_type", "stop"}, {"api_key", "adm"}, {"cmd_id", "bye"}});
    r = reply();
    ASSERT_TRUE(r) << "the reply leaves before the server stops";
    EXPECT_EQ(r->value("cmd_id").toString(), "bye");
    EXPECT_EQ(r->value("data").toObject().value("message").toString(), "Service is stopped");
    EXPECT_TRUE(testenv::waitUntil([&] { return !run.running(); }, 30000)) << run.mainLog().toStdString();
    // The process has already ended by itself, so this is the status of its own exit.
    EXPECT_EQ(run.terminate(), 0);
}
