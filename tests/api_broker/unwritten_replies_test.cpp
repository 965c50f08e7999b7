// Replies over the broker made and not written yet, on the real broker behind a proxy that
// stalls the large replies' connection (as a broker does that takes a queue's messages slowly):
// one key's lists stop at its bound and are answered "No room now" while another key's "stats"
// and lists are answered, and when the room of all keys is full the key holding the most gives
// way, its newest waiting reply answered with a short error in its place, in its order; lists
// that name unknown keys before a real one count in the real key's share.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <memory>

#include "api_broker_fixture.h"
#include "broker_test_util.h"
#include "command_table.h"
#include "fair_clients.h"
#include "handler_runner.h"
#include "rabbit_api_man.h"
#include "reply_lanes.h"
#include "reply_room.h"
#include "stalling_proxy.h"
#include "test_env.h"
#include "unwritten_replies.h"

namespace {

// Above the large lane's window, so the stalled connection is handed one at a time.
constexpr qint64 kListBytes = reply_lanes::kLargeWindowBytes + 512 * 1024;
constexpr qint64 kMiB = 1024 * 1024;

// A list that knows its size before it is made, and takes its room at once.
struct SizedList {
    std::shared_ptr<reply_room> room;
    static std::shared_ptr<SizedList> create(const command_services& s)
    {
        auto h = std::make_shared<SizedList>();
        h->room = s.reply_room_left;
        return h;
    }
    QJsonDocument exec(const model::command&)
    {
        room->hold_or_refuse(kListBytes);
        return QJsonDocument(QJsonObject{{"rows", QString(int(kListBytes), 'x')}});
    }
};

class UnwrittenReplies : public ApiBrokerFixture {
protected:
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        // A key alone holds two lists (all but one share of the ceiling), another key one, and
        // a fourth list of a third key passes the ceiling.
        ledger().setLimits(10 * kMiB, 30 * kMiB);
        proxy = std::make_unique<StallingProxy>(brokertest::brokerUrl());
        for (const char* key : {"key-a", "key-b", "key-c"})
            addClient(key, client_model::user);
        Options options;
        options.broker_url = proxy->url();
        start(options);
        table = std::make_unique<CommandTable>(std::vector<command_row>{
            *CommandTable::standard().find("stats"),
            {"sized_list", build_runner<SizedList>, AccessKind::no_check, true},
            {"scoped_list", build_runner<SizedList>, AccessKind::client_scope, true}});
        api().setCommandTable(table.get());
        listenAlsoOn(keyA);
        listenAlsoOn(keyB);
    }
    void TearDown() override
    {
        proxy->resume(largeLane());
        ApiBrokerFixture::TearDown();
        ledger().setLimits(0, 0);
    }

    static unwritten_replies& ledger() { return unwritten_replies::process(); }
    QByteArray largeLane() const { return (apiExchange + QStringLiteral(" large replies")).toUtf8(); }
    static QString client(const char* apiKey) { return tarvex::fair_clients::ofBrokerRequest(apiKey, QString()); }

    void askList(const char* apiKey, const QString& sender, int n)
    {
        publish({{"msg_type", "sized_list"},
                 {"cmd_id", QStringLiteral("%1-%2").arg(apiKey).arg(n)},
                 {"sender", sender},
                 {"data", QJsonObject{{"api_key", apiKey}}}});
    }
    // A list behind the client-scope check, asked with the keys in `apiKeys`.
    void askScopedList(const QJsonArray& apiKeys, const QString& sender, int n)
    {
        publish({{"msg_type", "scoped_list"},
                 {"cmd_id", QStringLiteral("scoped-%1").arg(n)},
                 {"sender", sender},
                 {"data", QJsonObject{{"api_key", apiKeys}}}});
    }
    bool waitingLarge(int n)
    {
        const bool reached = testenv::waitUntil([&] { return api().replyLanes().waitingLarge() == n; }, 30000);
        if (!reached)
            ADD_FAILURE() << "waiting " << api().replyLanes().waitingLarge() << ", held " << ledger().held();
        return reached;
    }

    std::unique_ptr<StallingProxy> proxy;
    std::unique_ptr<CommandTable> table;
    // Each key's replies go to a routing key of its own.
    const QString keyA = QStringLiteral("unwritten.a");
    const QString keyB = QStringLiteral("unwritten.b");
};

// What a reply says: "response", or the start of its error's text.
QString gist(const QJsonObject& reply)
{
    if (reply.value("msg_type").toString() == "response")
        return "response";
    return reply.value("data").toString().section(':', 0, 0);
}

} // namespace

TEST_F(UnwrittenReplies, OneKeysUnwrittenListsStopAtItsBoundAndTheHeaviestGivesWayToANewcomer)
{
    ASSERT_EQ(proxy->stall(largeLane()), 1);
    for (int i = 0; i < 4; ++i)
        askList("key-a", keyA, i);
    // Two have room: one is being written, one waits. The other two were refused as they were
    // made, before either was handed on, so their answers went out at once.
    ASSERT_TRUE(waitingLarge(1));
    for (int i = 0; i < 2; ++i) {
        const std::optional<QJsonObject> refused = nextReply();
        ASSERT_TRUE(refused) << "refusal " << i;
        EXPECT_TRUE(gist(*refused).startsWith("No room now for a reply above")) << gist(*refused).toStdString();
    }
    EXPECT_GT(ledger().heldBy(client("key-a")), 2 * kListBytes);
    EXPECT_LT(ledger().heldBy(client("key-a")), 3 * kListBytes);

    const QJsonObject stats =
        call({{"msg_type", "stats"}, {"cmd_id", "b-stats"}, {"data", QJsonObject{{"api_key", "key-b"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");
    EXPECT_EQ(stats.value("cmd_id").toString(), "b-stats");

    askList("key-b", keyB, 0);
    ASSERT_TRUE(waitingLarge(2)) << "another key's list has room while key-a holds its share";
    askList("key-c", replyKey, 0);
    ASSERT_TRUE(testenv::waitUntil([&] { return ledger().heldBy(client("key-a")) < 2 * kListBytes; }))
        << "key-a, the heaviest, gave way to key-c";
    EXPECT_TRUE(waitingLarge(3));
    EXPECT_LE(ledger().held(), 30 * kMiB);

    ASSERT_EQ(proxy->resume(largeLane()), 1);
    QMap<QString, QStringList> byKey;
    for (const RawMessage& m : drainQueue(replyQueue, 30000, 3000))
        byKey[m.routingKey] << gist(QJsonDocument::fromJson(m.body).object());
    EXPECT_EQ(byKey.value(keyA).join(" | ").toStdString(), "response | No room now")
        << "the one handed to the connection before, then the one that gave way, in its place";
    EXPECT_EQ(byKey.value(keyB).join(" | ").toStdString(), "response");
    EXPECT_EQ(byKey.value(replyKey).join(" | ").toStdString(), "response");
    EXPECT_TRUE(testenv::waitUntil([&] { return ledger().held() == 0; })) << "all written, none held";
}

TEST_F(UnwrittenReplies, ListsNamingUnknownKeysBeforeARealOneCountInThatKeysShare)
{
    ASSERT_EQ(proxy->stall(largeLane()), 1);
    for (int i = 0; i < 3; ++i)
        askScopedList({QStringLiteral("unknown-%1").arg(i), "key-a"}, keyA, i);
    // key-a alone holds two of them; the third passes its bound.
    ASSERT_TRUE(waitingLarge(1));
    const std::optional<QJsonObject> refused = nextReply();
    ASSERT_TRUE(refused) << "the third list, key-a's as the other two, found no room";
    EXPECT_TRUE(gist(*refused).startsWith("No room now for a reply above")) << gist(*refused).toStdString();
    EXPECT_GT(ledger().heldBy(client("key-a")), 2 * kListBytes);
    EXPECT_LT(ledger().heldBy(client("key-a")), 3 * kListBytes);
    EXPECT_EQ(ledger().heldBy(client("key-a")), ledger().held()) << "none held by the unknown keys";

    ASSERT_EQ(proxy->resume(largeLane()), 1);
    QStringList answers;
    for (const RawMessage& m : drainQueue(replyQueue, 30000, 3000))
        answers << gist(QJsonDocument::fromJson(m.body).object());
    EXPECT_EQ(answers.join(" | ").toStdString(), "response | response");
    EXPECT_TRUE(testenv::waitUntil([&] { return ledger().held() == 0; })) << "all written, none held";
}
