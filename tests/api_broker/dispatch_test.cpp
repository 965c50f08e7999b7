// Dispatch of broker requests: unknown commands, the reply's routing key, the shard rule,
// exchange filters, the command id on every error reply, the secondary connection's silence,
// quiet mode, the dispatch's log lines and requests held while their reply cannot leave, on the
// real broker with the standard command table.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <vector>

#include "api_broker_fixture.h"
#include "broker_test_util.h"
#include "clock.h"
#include "command_params.h"
#include "command_table.h"
#include "rabbit_api_man.h"
#include "scripted_handler.h"
#include "test_env.h"

namespace {

class Dispatch : public ApiBrokerFixture {};

// Whole replies as bytes. The first has no "cmd_id" at all, as its requests send none; comparing
// bytes tells a missing key from an empty one, which a look-up in a parsed object would not.
const QByteArray kNotFound = R"({"data":"handler not found","msg_type":"error"})";
const QByteArray kNotFoundFor1 = R"({"cmd_id":"1","data":"handler not found","msg_type":"error"})";

} // namespace

TEST_F(Dispatch, CommandsThatAreUnknownOrNotBuiltAnswerHandlerNotFound)
{
    start();
    struct Case {
        const char* name;
        QJsonObject request;
        QByteArray reply;
    };
    // A vector and not an array, since the loop below may add one more case. A "cmd_id" that is
    // present but not a text comes back as the empty text, while an absent one leaves the key out
    // of the reply.
    std::vector<Case> cases = {
        {"unknown name", {{"msg_type", "nothing"}, {"cmd_id", "1"}}, kNotFoundFor1},
        {"names are case-sensitive", {{"msg_type", "Stats"}, {"cmd_id", "1"}}, kNotFoundFor1},
        {"empty name", {{"msg_type", ""}}, kNotFound},
        {"no msg_type", {{"cmd_id", "1"}}, kNotFoundFor1},
        {"msg_type not a text", {{"msg_type", 5}}, kNotFound},
        {"cmd_id not a text: echoed as the replies echo it",
         {{"msg_type", "nothing"}, {"cmd_id", 7}},
         R"({"cmd_id":"","data":"handler not found","msg_type":"error"})"},
    };
    // While some command is not built yet, it answers like an unknown one.
    for (const command_row& row : CommandTable::standard().rows())
        if (!row.build) {
            // One row without a handler stands for all such rows, so the loop stops at the first.
            // When each row has its handler nothing is added and the fixed cases run alone.
            cases.push_back(
                {"a command whose handler is not built", {{"msg_type", row.msg_type}, {"cmd_id", "1"}}, kNotFoundFor1});
            break;
        }
    for (const Case& c : cases) {
        QJsonObject request = c.request;
        request.insert("sender", replyKey);
        publish(request);
        const std::optional<QByteArray> bytes = nextReplyBytes();
        ASSERT_TRUE(bytes) << c.name;
        EXPECT_EQ(*bytes, c.reply) << c.name;
    }
}

TEST_F(Dispatch, EveryErrorReplyCarriesTheRequestsCmdId)
{
    addClient("user-key", client_model::user, {10}, {});
    start();
    QJsonArray tooManyIds;
    // The ids run from 1 to one past the limit and are all different. The limit counts different
    // ids, so a list padded with repeats would not reach it.
    for (int id = 1; id <= params::kMaxIdsPerList + 1; ++id)
        tooManyIds.append(id);
    // The first arg() replaces the lowest marker, %1, with the limit and leaves %2, which each
    // case then fills with the name of its own list, "ids" or "devices".
    const QString tooMany = QStringLiteral("Too many ids in \"%2\": a list may hold at most %1 different ids")
                                .arg(params::kMaxIdsPerList);
    struct Case {
        const char* name;
        QJsonObject request;
        QString error;
    };
    // The cases range from refusals at dispatch, through parameter checks of single commands, to
    // faults raised on the pool, because the id has to survive each of these ways to an error
    // reply.
    const Case cases[] = {
        {"no such command", {{"msg_type", "nothing"}}, "handler not found"},
        {"an exchange the command does not take", {{"msg_type", "device_parameters"}, {"data", QJsonArray()}},
         "Access denied from current exchange"},
        {"create_queue: data not an object", {{"msg_type", "create_queue"}, {"data", QJsonArray()}},
         "Illegal data format!"},
        {"create_queue: no key", {{"msg_type", "create_queue"}, {"data", QJsonObject{}}},
         "Rabbit api man: api_key not specified!"},
        {"create_queue: a key that would widen the binding",
         {{"msg_type", "create_queue"}, {"data", QJsonObject{{"api_key", "a.#"}}}},
         "Rabbit api man: api_key not usable for a queue"},
        {"create_queue: no expiry", {{"msg_type", "create_queue"}, {"data", QJsonObject{{"api_key", "user-key"}, {"expires", 0}}}},
         "Rabbit api man: expires must be at least 1 s"},
        {"create_queue: an unknown key (checked on the pool)",
         {{"msg_type", "create_queue"}, {"data", QJsonObject{{"api_key", "nobody"}}}}, "no api key(s) in db nobody"},
        {"dl: no device", {{"msg_type", "dl"}, {"data", QJsonObject{{"api_key", "user-key"}}}},
         "Rabbit api man: modem_id not specified!"},
        {"get_ul_history: no key", {{"msg_type", "get_ul_history"}, {"data", QJsonObject{}}},
         "Rabbit api man: api_key not specified!"},
        {"get_ul_history: a routing key part that is not one word",
         {{"msg_type", "get_ul_history"}, {"data", QJsonObject{{"api_key", "user-key"}, {"routing_key_prefix", "a.b"}}}},
         "Rabbit api man: routing_key_prefix must be letters, digits, \"_\" or \"-\", and not \"ul\""},
        {"get_ul_history: too many devices",
         {{"msg_type", "get_ul_history"}, {"data", QJsonObject{{"api_key", "user-key"}, {"ids", tooManyIds}}}},
         tooMany.arg("ids")},
        {"a command run on the pool", {{"msg_type", "messages"}, {"api_key", "user-key"}, {"devices", tooManyIds}},
         tooMany.arg("devices")},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets an id of its own, "case-1", "case-2" and so on, so a late reply to an
        // earlier case cannot be taken for the one expected now.
        const QString cmdId = QStringLiteral("case-%1").arg(++n);
        QJsonObject request = c.request;
        request.insert("cmd_id", cmdId);
        request.insert("sender", replyKey);
        publish(request);
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->value("msg_type").toString(), "error") << c.name;
        EXPECT_EQ(reply->value("cmd_id").toString(), cmdId) << c.name;
        EXPECT_EQ(reply->value("data").toString(), c.error) << c.name;
    }
}

TEST_F(Dispatch, RepliesGoToTheSenderOrTheDefaultRoutingKey)
{
    start();
    // The key that replies go to when the request names no sender. The reply queue must be bound
    // to it before publishing, as an exchange drops a message that no queue is bound for.
    listenAlsoOn("dravik.cmd.result");
    publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "no-sender"}});
    std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "no-sender");

    // The empty key is bound only after the first reply has been read, so that reply must have
    // come by the default key. An absent sender and a sender of the wrong type thus end
    // differently: the first falls back to the default, the second becomes the empty text.
    client().bind(replyQueue, apiExchange, "");
    publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "number-sender"}, {"sender", 5}});
    reply = nextReply();
    ASSERT_TRUE(reply) << "a sender that is not text: the empty routing key";
    EXPECT_EQ(reply->value("cmd_id").toString(), "number-sender");
}

// A request taken while the reply publisher is down would be acknowledged and its reply
// dropped: it waits on the broker until the publisher is back, and is answered then.
TEST_F(Dispatch, ARequestWaitsOnTheBrokerWhileItsReplyCannotLeave)
{
    start();
    // Shows that the connection answers before its publisher is cut, so silence later on can only
    // come from the cut.
    ASSERT_EQ(call(QJsonObject{{"msg_type", "stats"}}).value("msg_type").toString(), "response");
    // The small replies' publisher alone (the others' names go on after the exchange's).
    ASSERT_EQ(brokertest::closeConnections(QStringLiteral("\"rabbit_man_dl %1\"").arg(apiExchange)), 1);
    publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "while-down"}, {"sender", replyKey}});
    // The long wait leaves the publisher time to reconnect; the reply is not expected before that.
    const std::optional<QJsonObject> reply = nextReply(20000);
    ASSERT_TRUE(reply.has_value()) << "no reply: the request was taken and its reply dropped\n"
                                   << newLogLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(reply->value("cmd_id").toString(), "while-down");
    // This line would show that the request was run while the publisher was down and its reply
    // thrown away, even if some reply came in the end.
    EXPECT_TRUE(newLogLines().filter("Publish on disconnected").isEmpty());
}

TEST_F(Dispatch, ARequestAboveTheSizeBoundIsDroppedUnreadAndTheNextOneAnswered)
{
    // 64 * 1024 * 1024 is 67108864 bytes. The constant is pinned here because the rest of the test
    // runs with a lowered bound and would not notice a changed default.
    EXPECT_EQ(rabbit_api_man::kMaxRequestBytes, 64 * 1024 * 1024) << "the HTTP API's default body limit";
    start();
    api().setMaxRequestBytes(2000);
    // Reads off the lines written so far, so that the counts below cover the two requests only.
    newLogLines();
    publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "big"}, {"sender", replyKey}, {"pad", QString(3000, 'x')}});
    // Sent second on purpose: when the first reply to arrive is "small", the large request before
    // it was dropped without even an error reply.
    publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "small"}, {"sender", replyKey}});
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "small");
    EXPECT_TRUE(silentFor(200));
    const QStringList lines = newLogLines();
    // The size is matched as any number because the exact length depends on the whole message
    // around the 3000 characters of padding. The maximum is the one set above.
    EXPECT_EQ(lines.filter(QRegularExpression(R"(Rabbit_man_ul: message of \d+ bytes on \S+ dropped unread, )"
                                              R"(above the maximum of 2000 bytes)"))
                  .size(),
              1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter("ready to process api request").size(), 1) << "the large one never reached dispatch";
}

TEST_F(Dispatch, AnotherInstancesRequestIsDroppedWithoutAWord)
{
    Options two;
    // Two instances, of which this one is number 1, so it serves the "sharded" values that leave 1
    // when divided by 2.
    two.instances = 2;
    two.instance_id = 1;
    start(two);
    newLogLines();
    // 4 leaves 0 and belongs to instance 0. The next one, -1, is odd but negative, and is dropped
    // as well and not taken as 1.
    publish(QJsonObject{{"msg_type", "stats"}, {"sharded", 4}, {"sender", replyKey}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sharded", -1}, {"sender", replyKey}});
    // 2147483649 is past the range of a signed 32-bit integer and leaves 1 modulo 2, so it is
    // answered only if the value is read without being cut or replaced by a default. It comes
    // last, so its reply also shows that the two before it gave none.
    publish(QJsonObject{{"msg_type", "stats"}, {"sharded", 2147483649.0}, {"sender", replyKey}, {"cmd_id", "mine"}});
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "mine");
    // The reply names the instance that answered and how many there are, so a client that shares
    // its requests among instances can tell them apart.
    EXPECT_EQ(reply->value("instance_id").toInt(), 1);
    EXPECT_EQ(reply->value("instances_num").toInt(), 2);
    EXPECT_TRUE(silentFor(200));
    EXPECT_EQ(newLogLines().filter("ready to process api request").size(), 1) << "dropped requests write no line";
}

TEST_F(Dispatch, AnExchangeFilterRefusesOtherExchanges)
{
    // The connection gets a pointer to this table, so the table has to stay alive for as long as
    // requests are dispatched through it. Its one command runs only for deliveries from
    // "kaldri.auth".
    CommandTable table({scripted_row(
        "integration", [](const model::command&) { return QJsonDocument(QJsonObject{{"ran", true}}); },
        [](const QString& exchange) { return exchange == "kaldri.auth"; })});
    start();
    api().setCommandTable(&table);
    // The request queue now receives from two exchanges. Without this binding the second request
    // below would never reach the connection.
    bindQueueTo("kaldri.auth");

    // A client-written exchangeName changes nothing: the delivery's exchange counts.
    publish(QJsonObject{{"msg_type", "integration"}, {"sender", replyKey}, {"exchangeName", "kaldri.auth"}});
    std::optional<QByteArray> bytes = nextReplyBytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, QByteArray(R"({"data":"Access denied from current exchange","msg_type":"error"})"));

    // The same command without the "exchangeName" field, this time really sent through the
    // accepted exchange, so the handler runs and its document comes back as "data".
    publish(QJsonObject{{"msg_type", "integration"}, {"sender", replyKey}}, "kaldri.auth");
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("data").toObject().value("ran").toBool(), true);
}

TEST_F(Dispatch, TheSecondaryConnectionAnswersItsCommandsOnly)
{
    // The filter turns down every exchange, so this command is known to the table and yet can
    // never run: the case of a refusal by filter, as against an unknown name.
    CommandTable table({scripted_row(
        "filtered", [](const model::command&) { return QJsonDocument(); },
        [](const QString&) { return false; })});
    Options secondary;
    secondary.secondary = true;
    start(secondary);
    // The unknown command goes first and "stats" second. The first reply being "answered" shows
    // both that the unknown one got no error and that the connection was working at the time.
    publish(QJsonObject{{"msg_type", "nothing"}, {"sender", replyKey}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", replyKey}, {"cmd_id", "answered"}});
    std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "answered");

    // The table is swapped after the check above because that check needs "stats" from the
    // standard one. With the new table, both the filtered and the unknown command must stay
    // silent.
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
    // The reply queue listens on all three keys, so a reply that should have been held back would
    // be seen here and not just be lost at the exchange.
    for (const char* key : {"app.test.replies", "app.replies", "app.Test"})
        listenAlsoOn(key);
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", "app.replies"}, {"cmd_id", "1"}});
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", "app.Test"}, {"cmd_id", "2"}});
    // The one request that may be answered is sent last, so a first reply with id "3" proves the
    // other two got none. "app.Test" shows that the word is matched in lower case only.
    publish(QJsonObject{{"msg_type", "stats"}, {"sender", "app.test.replies"}, {"cmd_id", "3"}});
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "3");
    EXPECT_TRUE(silentFor(300));
}

TEST_F(Dispatch, EveryProcessedRequestLogsItsTimingAndASlowOneItsRequestMasked)
{
    // Building the handler takes 30 ms of the injected clock, starting it 15 more.
    command_row slow = scripted_promise_row("slow_dispatch", [](const model::command&) {
        // This runs when the handler is started, after it was built, so its 15 ms count toward the
        // total but not toward the building time in parentheses.
        tarvex::Clock::advanceMs(15);
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument());
    });
    // The capture copies the old build function before the member is overwritten, so the new
    // function wraps the old one. Calling slow.build from inside instead would recurse without
    // end.
    slow.build = [build = slow.build](const command_services& services) {
        tarvex::Clock::advanceMs(30);
        return build(services);
    };
    CommandTable table({slow});
    start();
    // From here the clock moves only by advanceMs(), which makes the logged times exact numbers:
    // 0(0) for the unknown command, and 30 + 15 = 45 with 30 for building for the slow one.
    const tarvex::FixedClockScope clock(1700000000000);
    call({{"msg_type", "nothing"}});
    QStringList lines = newLogLines();
    EXPECT_EQ(lines.filter("rabbit_api_man: ready to process api request  nothing").size(), 1);
    EXPECT_EQ(lines.filter("rabbit_api_man: api request elapsed 0(0) ms, for nothing").size(), 1);

    api().setCommandTable(&table);
    // The key and the payload are texts easy to find again in the log. The slow request is the one
    // whose content is written out, so it is where they could leak.
    call({{"msg_type", "slow_dispatch"}, {"api_key", "very-secret-key"}, {"data", QJsonObject{{"payload", "00112233"}}}});
    lines = newLogLines();
    const QString all = lines.join('\n');
    EXPECT_EQ(lines.filter("rabbit_api_man: api request elapsed 45(30) ms, for slow_dispatch").size(), 1)
        << "the whole dispatch, and in parentheses the building of its handler: " << all.toStdString();
    EXPECT_TRUE(all.contains("Long request(45ms)")) << all.toStdString();
    EXPECT_FALSE(all.contains("very-secret-key"));
    EXPECT_FALSE(all.contains("00112233"));
}

// Requests the connection's waiting room took off the broker are acknowledged there: at a stop,
// which runs no more of them, each is answered so (to be sent again), none is run or left
// unanswered.
TEST_F(Dispatch, AtAStopTheRequestsWaitingInTheRoomAreAnsweredThatTheServerStops)
{
    start();
    // One answered request first, so that intake and replies are known to work before this thread
    // stops running its events.
    ASSERT_EQ(call(QJsonObject{{"msg_type", "stats"}}).value("msg_type").toString(), "response");
    constexpr int kWaiting = 3;
    for (int i = 0; i < kWaiting; ++i)
        publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", QString("at-stop-%1").arg(i)}, {"sender", replyKey}});
    // The intake's thread takes them; this thread, the connection's, runs none of its events
    // meanwhile, so they wait in the room.
    QElapsedTimer waited;
    waited.start();
    // A plain spin, not testenv::waitUntil() or call(): running events here would let the
    // connection take the requests out of the room and answer them normally. After 20 seconds the
    // loop gives up and the assertion below reports the count reached.
    while (api().waitingInRoom() < kWaiting && waited.elapsed() < 20000)
        QThread::yieldCurrentThread();
    ASSERT_EQ(api().waitingInRoom(), kWaiting);

    api().stopTakingRequests();
    // Checked straight after the call, without a wait: the room must be empty by the time
    // stopTakingRequests() returns.
    EXPECT_EQ(api().waitingInRoom(), 0);
    QStringList answered;
    for (int i = 0; i < kWaiting; ++i) {
        const std::optional<QJsonObject> reply = nextReply(20000);
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(reply->value("msg_type").toString(), "error") << QJsonDocument(*reply).toJson().toStdString();
        EXPECT_TRUE(reply->value("data").toString().startsWith("The server is stopping"))
            << QJsonDocument(*reply).toJson().toStdString();
        answered << reply->value("cmd_id").toString();
    }
    // Sorting makes the check independent of the order of the answers, while a missing, doubled or
    // foreign id still changes the joined text.
    answered.sort();
    EXPECT_EQ(answered.join(' ').toStdString(), "at-stop-0 at-stop-1 at-stop-2");
}
