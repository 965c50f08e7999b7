// Dispatch of broker requests: unknown commands, the reply's routing key, the shard rule,
// exchange filters, the secondary connection's silence, quiet mode and the dispatch's log
// lines, on the real broker with the standard command table.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QThread>
#include <vector>

#include "api_broker_fixture.h"
#include "command_table.h"
#include "rabbit_api_man.h"
#include "scripted_handler.h"
#include "test_env.h"

namespace {

class Dispatch : public ApiBrokerFixture {};

const QByteArray kNotFound = R"({"data":"handler not found","msg_type":"error"})";

} // namespace

TEST_F(Dispatch, CommandsThatAreUnknownOrNotBuiltAnswerHandlerNotFound)
{
    start();
    struct Case {
        const char* name;
        QJsonObject request;
    };
    std::vector<Case> cases = {
        {"unknown name", {{"msg_type", "nothing"}, {"cmd_id", "1"}}},
        {"names are case-sensitive", {{"msg_type", "Stats"}, {"cmd_id", "1"}}},
        {"empty name", {{"msg_type", ""}}},
        {"no msg_type", {{"cmd_id", "1"}}},
        {"msg_type not a text", {{"msg_type", 5}}},
    };
    // While some command is not built yet, it answers like an unknown one.
    for (const command_row& row : CommandTable::standard().rows())
        if (!row.build) {
            cases.push_back({"a command whose handler is not built", {{"msg_type", row.msg_type}, {"cmd_id", "1"}}});
            break;
        }
    for (const Case& c : cases) {
        QJsonObject request = c.request;
        request.insert("sender", replyKey);
        publish(request);
        const std::optional<QByteArray> bytes = nextReplyBytes();
        ASSERT_TRUE(bytes) << c.name;
        EXPECT_EQ(*bytes, kNotFound) << c.name;
    }
}

TEST_F(Dispatch, RepliesGoToTheSenderOrTheDefaultRoutingKey)
{
    start();
    listenAlsoOn("dravik.cmd.result");
    publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "no-sender"}});
    std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "no-sender");

    client().bind(replyQueue, apiExchange, "");
    publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "number-sender"}, {"sender", 5}});
    reply = nextReply();
    ASSERT_TRUE(reply) << "a sender that is not text: the empty routing key";
    EXPECT_EQ(reply->value("cmd_id").toString(), "number-sender");
}

TEST_F(Dispatch, AnotherInstancesRequestIsDroppedWithoutAWord)
{
    Options two;
    two.instances = 2;
    two.instance_id = 1;
    start(two);
    newLogLines();
    publish(QJsonObject{{"msg_type", "stats"}, {"sharded", 4}, {"sender", replyKey}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sharded", -1}, {"sender", replyKey}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sharded", 2147483649.0}, {"sender", replyKey}, {"cmd_id", "mine"}});
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "mine");
    EXPECT_EQ(reply->value("instance_id").toInt(), 1);
    EXPECT_EQ(reply->value("instances_num").toInt(), 2);
    EXPECT_TRUE(silentFor(200));
    EXPECT_EQ(newLogLines().filter("ready to process api request").size(), 1) << "dropped requests write no line";
}

TEST_F(Dispatch, AnExchangeFilterRefusesOtherExchanges)
{
    CommandTable table({scripted_row(
        "integration", [](const model::command&) { return QJsonDocument(QJsonObject{{"ran", true}}); },
        [](const QString& exchange) { return exchange == "kaldri.auth"; })});
    start();
    api().setCommandTable(&table);
    bindQueueTo("kaldri.auth");

    // A client-written exchangeName changes nothing: the delivery's exchange counts.
    publish(QJsonObject{{"msg_type", "integration"}, {"sender", replyKey}, {"exchangeName", "kaldri.auth"}});
    std::optional<QByteArray> bytes = nextReplyBytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, QByteArray(R"({"data":"Access denied from current exchange","msg_type":"error"})"));

    publish(QJsonObject{{"msg_type", "integration"}, {"sender", replyKey}}, "kaldri.auth");
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("data").toObject().value("ran").toBool(), true);
}

TEST_F(Dispatch, TheSecondaryConnectionAnswersItsCommandsOnly)
{
    CommandTable table({scripted_row(
        "filtered", [](const model::command&) { return QJsonDocument(); },
        [](const QString&) { return false; })});
    Options secondary;
    secondary.secondary = true;
    start(secondary);
    publish(QJsonObject{{"msg_type", "nothing"}, {"sender", replyKey}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", replyKey}, {"cmd_id", "answered"}});
    std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "answered");

    api().setCommandTable(&table);
    publish(QJsonObject{{"msg_type", "filtered"}, {"sender", replyKey}});
    publish(QJsonObject{{"msg_type", "nothing"}, {"sender", replyKey}});
    EXPECT_TRUE(silentFor(500));
}

TEST_F(Dispatch, QuietModeAnswersOnlyRoutingKeysWithTest)
{
    Options quiet;
    quiet.quiet = true;
    start(quiet);
    for (const char* key : {"app.test.replies", "app.replies", "app.Test"})
        listenAlsoOn(key);
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", "app.replies"}, {"cmd_id", "1"}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", "app.Test"}, {"cmd_id", "2"}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", "app.test.replies"}, {"cmd_id", "3"}});
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "3");
    EXPECT_TRUE(silentFor(300));
}

TEST_F(Dispatch, EveryProcessedRequestLogsItsTimingAndASlowOneItsRequestMasked)
{
    CommandTable table({scripted_promise_row("slow_dispatch", [](const model::command&) {
        QThread::msleep(40); // a handler that holds the dispatch up
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument());
    })});
    start();
    call({{"msg_type", "nothing"}});
    QStringList lines = newLogLines();
    EXPECT_EQ(lines.filter("rabbit_api_man: ready to process api request  nothing").size(), 1);
    EXPECT_EQ(lines.filter(QRegularExpression(R"(rabbit_api_man: api request elapsed \d+\(\d+\) ms, for nothing)")).size(), 1);

    api().setCommandTable(&table);
    call({{"msg_type", "slow_dispatch"}, {"api_key", "very-secret-key"}, {"data", QJsonObject{{"payload", "00112233"}}}});
    lines = newLogLines();
    const QString all = lines.join('\n');
    EXPECT_TRUE(all.contains("Long request(")) << all.toStdString();
    EXPECT_FALSE(all.contains("very-secret-key"));
    EXPECT_FALSE(all.contains("00112233"));
}
