// Replies over the broker made and not written yet, on the real broker behind a proxy that
// stalls the large replies' connection (as a broker does that takes a queue's messages slowly):
// one key's lists stop at its bound and are answered "No room now" while another key's "stats"
// and lists are answered, and when the room of all keys is full the key holding the most gives
// way, its newest waiting reply answered with a short error in its place, in its order; lists
// that name unknown keys before a real one count in the real key's share. Replies being made or
// handed to the stalled connection never give way: a newcomer that finds the room full of them
// is refused, never let in over the ceiling.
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
#include "gate.h"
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

// The gate a gated list waits at, once made up to its last row, until the test opens it.
testenv::Gate& listGate()
{
    static testenv::Gate* gate = new testenv::Gate;
    return *gate;
}

// A list that knows its size before it is made, and takes its room at once; a gated one is then
// held at the gate, its room taken while it is being made.
template <bool Gated>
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
        if (Gated)
            listGate().wait();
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
        for (const char* key : {"key-a", "key-b", "key-c", "key-d"})
            addClient(key, client_model::user);
        Options options;
        options.broker_url = proxy->url();
        start(options);
        table = std::make_unique<CommandTable>(std::vector<command_row>{
            *CommandTable::standard().find("stats"),
            {"sized_list", build_runner<SizedList<false>>, AccessKind::no_check, true},
            {"gated_list", build_runner<SizedList<true>>, AccessKind::no_check, true},
            {"scoped_list", build_runner<SizedList<false>>, AccessKind::client_scope, true}});
        api().setCommandTable(table.get());
        listenAlsoOn(keyA);
        listenAlsoOn(keyB);
        listenAlsoOn(keyD);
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

    void askList(const char* apiKey, const QString& sender, int n, const char* command = "sized_list")
    {
        publish({{"msg_type", command},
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
    const QString keyD = QStringLiteral("unwritten.d");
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

TEST_F(UnwrittenReplies, RepliesBeingMadeOrHandedOnNeverGiveWayAndTheNewcomerIsRefusedWithinTheCeiling)
{
    ASSERT_EQ(proxy->stall(largeLane()), 1);
    // key-b's list is handed to the stalled connection, key-a's and key-d's are being made: 25.5
    // of the 30 MiB, each within its share, none of it waiting in line.
    askList("key-b", keyB, 0);
    ASSERT_TRUE(testenv::waitUntil([&] { return ledger().heldBy(client("key-b")) > kListBytes; }, 30000));
    ASSERT_TRUE(waitingLarge(0)) << "key-b's list is with the connection, not in line";
    askList("key-a", keyA, 0, "gated_list");
    askList("key-d", keyD, 0, "gated_list");
    ASSERT_TRUE(testenv::waitUntil(
        [&] { return ledger().heldBy(client("key-a")) == kListBytes && ledger().heldBy(client("key-d")) == kListBytes; },
        30000));

    // key-c's list would hold its room while made, as theirs do.
    struct OpenAtEnd {
        ~OpenAtEnd() { listGate().open(); }
    } openAtEnd;
    askList("key-c", replyKey, 0, "gated_list");
    const std::optional<QJsonObject> refused = nextReply(10000);
    EXPECT_LE(ledger().held(), 30 * kMiB) << "no one could give way, and no one was let in over the ceiling";
    EXPECT_EQ(ledger().heldBy(client("key-c")), 0);
    ASSERT_TRUE(refused) << "key-c's list is answered at once";
    EXPECT_EQ(refused->value("cmd_id").toString(), "key-c-0");
    EXPECT_TRUE(gist(*refused).startsWith("No room now for a reply above")) << gist(*refused).toStdString();

    listGate().open();
    ASSERT_EQ(proxy->resume(largeLane()), 1);
    QMap<QString, QStringList> byKey;
    for (const RawMessage& m : drainQueue(replyQueue, 30000, 3000))
        byKey[m.routingKey] << gist(QJsonDocument::fromJson(m.body).object());
    EXPECT_EQ(byKey.value(keyA).join(" | ").toStdString(), "response");
    EXPECT_EQ(byKey.value(keyB).join(" | ").toStdString(), "response");
    EXPECT_EQ(byKey.value(keyD).join(" | ").toStdString(), "response");
    EXPECT_TRUE(testenv::waitUntil([&] { return ledger().held() == 0; })) << "all written, none held";
}
