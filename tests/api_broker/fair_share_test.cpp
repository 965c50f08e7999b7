// The command pool shared fairly over the broker: one key's slow requests hold at most the
// threads nobody else needs, so another key's "stats" is answered while they still run, also
// when the slow requests name unknown keys beside the real one, and when three keys' slow
// requests, each key within its share, hold every thread; and a request whose time-out
// passed while it waited its turn is answered as every time-out is and never runs; a key whose
// line is full is refused at once, without holding another key's turn, also when a request
// names an unknown key before it; and a flood of made-up keys while the pool is busy is one
// client's (its sender's), bounded by that client's share, while an honest key's "stats" is
// answered; made-up keys' writes are one line, and what waits in it counts in the room of all.
// The slow command is held at a gate by the test; the connection, broker and storage are real.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QThreadPool>
#include <atomic>
#include <map>
#include <memory>

#include "api_broker_fixture.h"
#include "command_table.h"
#include "fair_clients.h"
#include "fair_pool.h"
#include "gate.h"
#include "handler_runner.h"
#include "high_water.h"
#include "ordered_write_runner.h"
#include "rabbit_api_man.h"
#include "request_room.h"
#include "test_env.h"

namespace {

// What the held command shares with the test.
struct held_runs {
    testenv::Gate gate;
    std::atomic<int> started{0};
    testenv::HighWater at_once;
};

held_runs* g_held = nullptr;

// A list that takes as long as the test holds it; reached only through the client-scope check.
struct HeldList {
    static std::shared_ptr<HeldList> create(const command_services&) { return std::make_shared<HeldList>(); }
    QJsonDocument exec(const model::command&, const command_access& access)
    {
        ++g_held->started;
        g_held->at_once.enter();
        g_held->gate.wait();
        g_held->at_once.leave();
        return QJsonDocument(QJsonObject{{"clients", access.scope.size()}});
    }
};

// A write its request may ask to hold at the gate; it commits nothing (its row says it writes
// in its handler), so it only takes its place in its client's write line.
struct HeldWrite {
    static std::shared_ptr<HeldWrite> create(const command_services&) { return std::make_shared<HeldWrite>(); }
    QJsonDocument exec(const model::command& cmd)
    {
        if (cmd.data.object().value("hold").toBool()) {
            ++g_held->started;
            g_held->gate.wait();
        }
        return QJsonDocument(QJsonObject{{"written", true}});
    }
};

class FairShare : public ApiBrokerFixture {
protected:
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        g_held = &held;
        previousThreads = QThreadPool::globalInstance()->maxThreadCount();
        QThreadPool::globalInstance()->setMaxThreadCount(4); // as the program caps it
    }

    void TearDown() override
    {
        held.gate.open(); // nothing stays held, whatever the test found
        tarvex::fair_pool::process().waitForDone();
        tarvex::fair_pool& pool = tarvex::fair_pool::process();
        pool.setClientWaiting(tarvex::fair_pool::kDefaultClientWaiting);
        pool.setWaitingTotal(tarvex::fair_pool::kDefaultWaitingTotal);
        pool.setWaitingTotalBytes(tarvex::fair_pool::kDefaultWaitingTotalBytes);
        ApiBrokerFixture::TearDown();
        QThreadPool::globalInstance()->setMaxThreadCount(previousThreads);
        g_held = nullptr;
    }

    void startServing()
    {
        addClient("key-a", client_model::user);
        addClient("key-b", client_model::user);
        addClient("key-c", client_model::user);
        addClient("key-d", client_model::user);
        command_row held_write{"held_write", build_runner<HeldWrite>, AccessKind::no_check, true};
        held_write.writes = Writes::in_handler;
        std::vector<command_row> rows{*CommandTable::standard().find("stats"),
                                      {"slow_list", build_runner<HeldList>, AccessKind::client_scope, true},
                                      held_write};
        table = std::make_unique<CommandTable>(std::move(rows));
        start();
        api().setCommandTable(table.get());
    }

    void sendSlow(int n, const std::function<QString(int)>& apiKey, const QString& prefix = "slow")
    {
        for (int i = 0; i < n; ++i)
            publish({{"msg_type", "slow_list"},
                     {"cmd_id", QString("%1-%2").arg(prefix).arg(i)},
                     {"sender", replyKey},
                     {"data", QJsonObject{{"api_key", apiKey(i)}}}});
    }

    // What a client alone runs at once: every thread.
    static constexpr int kAlone = 4;

    // key-a's lists on every thread, then three more waiting for one (its share, set to three),
    // each taken from the connection's waiting room as it comes.
    void fillKeyAsShare()
    {
        sendSlow(kAlone, [](int) { return QStringLiteral("key-a"); });
        ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kAlone; }));
        for (int i = 0; i < 3; ++i) {
            sendSlow(1, [](int) { return QStringLiteral("key-a"); }, QStringLiteral("waits-%1").arg(i));
            ASSERT_TRUE(testenv::waitUntil(
                [&] { return tarvex::fair_pool::process().waiting(tarvex::fair_clients::ofApiKey("key-a")) == i + 1; }));
        }
    }

    held_runs held;
    std::unique_ptr<CommandTable> table;
    int previousThreads = 0;
};

} // namespace

TEST_F(FairShare, AnotherKeysStatsIsAnsweredWhileOneKeysTwelveSlowRequestsRun)
{
    startServing();
    sendSlow(12, [](int) { return QStringLiteral("key-a"); });
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kAlone; }));

    const QJsonObject stats =
        call({{"msg_type", "stats"}, {"cmd_id", "b-stats"}, {"data", QJsonObject{{"api_key", "key-b"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");
    EXPECT_EQ(stats.value("cmd_id").toString(), "b-stats");
    EXPECT_EQ(held.started.load(), kAlone) << "answered while key-a's first ones still run, the rest waiting";

    held.gate.open();
    for (int i = 0; i < 12; ++i) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "slow reply " << i;
        EXPECT_EQ(reply->value("msg_type").toString(), "response");
    }
    EXPECT_EQ(held.started.load(), 12);
    EXPECT_EQ(held.at_once.highest.load(), kAlone);
}

TEST_F(FairShare, ThreeKeysWithinTheirSharesHoldEveryThreadAndAFourthKeysStatsIsAnswered)
{
    startServing();
    const QStringList heavy{"key-a", "key-b", "key-c"};
    // The four threads taken one by one: one list of each, then a second of the first; no key
    // past its share.
    int running = 0;
    for (const QString& key : {heavy[0], heavy[1], heavy[2], heavy[0]}) {
        sendSlow(1, [&](int) { return key; }, QStringLiteral("first-%1").arg(running));
        ++running;
        ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == running; }));
    }
    // Twelve lists each: the rest wait in their lines, in the pool or before it in the
    // connection's waiting room.
    sendSlow(32, [&](int i) { return heavy[(i + 1) % 3]; });
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    ASSERT_TRUE(testenv::waitUntil([&] {
        int waiting = api().waitingRoom().waiting();
        for (const QString& key : heavy)
            waiting += pool.waiting(tarvex::fair_clients::ofApiKey(key));
        return waiting == 32;
    }));

    // A key running nothing starts on the spare thread at once, not behind a whole list.
    const QJsonObject stats =
        call({{"msg_type", "stats"}, {"cmd_id", "d-stats"}, {"data", QJsonObject{{"api_key", "key-d"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");
    EXPECT_EQ(stats.value("cmd_id").toString(), "d-stats");
    EXPECT_EQ(held.started.load(), 4) << "answered while every list still runs";

    held.gate.open();
    for (int i = 0; i < 36; ++i)
        ASSERT_TRUE(nextReply()) << "slow reply " << i;
    EXPECT_EQ(held.started.load(), 36);
}

TEST_F(FairShare, UnknownKeysBesideTheRealOneMakeNoNewClient)
{
    startServing();
    // Every request names itself anew first; the check finds key-a behind each.
    sendSlow(12, [](int i) { return QStringLiteral("unknown-%1,key-a").arg(i); });
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kAlone; }));

    const QJsonObject stats = call({{"msg_type", "stats"}, {"data", QJsonObject{{"api_key", "key-b"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");
    EXPECT_EQ(held.started.load(), kAlone);

    held.gate.open();
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(nextReply()) << "slow reply " << i;
    EXPECT_EQ(held.at_once.highest.load(), kAlone);
}

TEST_F(FairShare, ARequestWhoseTimeOutPassedWhileItWaitedIsAnsweredAsEveryTimeOutAndNeverRuns)
{
    startServing();
    api().setCommandTimeoutMs(300);
    sendSlow(kAlone + 1, [](int) { return QStringLiteral("key-a"); });
    // The last waits behind key-a's running ones; all of them time out.
    QStringList answered;
    for (int i = 0; i < kAlone + 1; ++i) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("msg_type").toString(), "error");
        EXPECT_EQ(reply->value("data").toString(), "Task execution timeout");
        answered << reply->value("cmd_id").toString();
    }
    answered.sort();
    QStringList all;
    for (int i = 0; i < kAlone + 1; ++i)
        all << QStringLiteral("slow-%1").arg(i);
    EXPECT_EQ(answered, all);
    EXPECT_EQ(held.started.load(), kAlone);

    held.gate.open();
    QStringList log;
    const QString last = QStringLiteral("slow-%1").arg(kAlone);
    EXPECT_TRUE(testenv::waitUntil([&] {
        log += newLogLines();
        return log.filter("slow_list (cmd_id \"" + last + "\") not run: its time-out passed while it waited").size() == 1;
    }));
    tarvex::fair_pool::process().waitForDone();
    EXPECT_EQ(held.started.load(), kAlone) << "the waiting one never ran";
    EXPECT_TRUE(silentFor(300)) << "no second answer to any of them";
}

TEST_F(FairShare, AKeyWithAFullLineIsRefusedAtOnceAndAnotherKeyIsServed)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    pool.setClientWaiting(3);
    fillKeyAsShare();

    const QJsonObject refused =
        call({{"msg_type", "slow_list"}, {"cmd_id", "a-over"}, {"data", QJsonObject{{"api_key", "key-a"}}}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("cmd_id").toString(), "a-over");
    const QString why = refused.value("data").toString();
    EXPECT_TRUE(why.startsWith("Too many commands waiting: 3 ")) << why.toStdString();
    const QJsonObject stats = call({{"msg_type", "stats"}, {"data", QJsonObject{{"api_key", "key-b"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");

    held.gate.open();
    for (int i = 0; i < kAlone + 3; ++i)
        ASSERT_TRUE(nextReply()) << "slow reply " << i;
    EXPECT_EQ(held.started.load(), kAlone + 3) << "the refused one never ran";
}

TEST_F(FairShare, AFullLineIsRefusedAlsoToRequestsThatNameAnUnknownKeyFirst)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    pool.setClientWaiting(3);
    fillKeyAsShare();

    // Its own share (the unknown key's) has room; key-a's line, where its work would go, has none.
    const QJsonObject refused = call(
        {{"msg_type", "slow_list"}, {"cmd_id", "a-renamed"}, {"data", QJsonObject{{"api_key", "unknown-x,key-a"}}}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("cmd_id").toString(), "a-renamed");
    const QString why = refused.value("data").toString();
    EXPECT_TRUE(why.startsWith("Too many commands waiting: 3 ")) << why.toStdString();
    EXPECT_EQ(pool.waiting(tarvex::fair_clients::ofApiKey("key-a")), 3);

    held.gate.open();
    for (int i = 0; i < kAlone + 3; ++i)
        ASSERT_TRUE(nextReply()) << "slow reply " << i;
    EXPECT_EQ(held.started.load(), kAlone + 3) << "the refused one never ran";
}

TEST_F(FairShare, AFloodOfMadeUpKeysIsOneClientAndAnHonestKeysStatsIsAnswered)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    pool.setClientWaiting(2);
    // The pool busy: key-a's first ones on every thread, key-c's on the spare one.
    sendSlow(kAlone, [](int) { return QStringLiteral("key-a"); });
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kAlone; }));
    constexpr int kSpare = tarvex::fair_pool::kSpareThreads;
    sendSlow(kSpare, [](int) { return QStringLiteral("key-c"); }, "busy");
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kAlone + kSpare; }));

    // Made-up keys of 20 KB each: storage knows none, so they are one client, their sender's.
    constexpr int kFlood = 30;
    const QString padding(20 * 1024, QLatin1Char('p'));
    for (int i = 0; i < kFlood; ++i)
        publish({{"msg_type", "slow_list"},
                 {"cmd_id", QString("fresh-%1").arg(i)},
                 {"sender", replyKey},
                 {"data", QJsonObject{{"api_key", QString("fresh-key-%1").arg(i)}, {"comment", padding}}}});
    publish({{"msg_type", "stats"}, {"cmd_id", "honest"}, {"sender", replyKey},
             {"data", QJsonObject{{"api_key", "key-b"}}}});

    int floodAnswered = 0, floodRefused = 0;
    bool honestAnswered = false;
    while (!honestAnswered) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "flood answers so far: " << floodAnswered;
        if (reply->value("cmd_id").toString() == "honest") {
            honestAnswered = true;
            EXPECT_EQ(reply->value("msg_type").toString(), "response");
            continue;
        }
        ++floodAnswered;
        floodRefused += reply->value("data").toString().startsWith("Too many commands waiting") ? 1 : 0;
    }
    EXPECT_EQ(held.started.load(), kAlone + kSpare) << "answered while the pool was still busy";
    for (int i = 0; i < kFlood; ++i)
        EXPECT_EQ(pool.waiting(tarvex::fair_clients::ofApiKey(QString("fresh-key-%1").arg(i))), 0)
            << "a made-up key makes no client of its own";
    EXPECT_LE(pool.waiting(tarvex::fair_clients::ofBrokerRequest(QString(), replyKey)), 2) << "the flood's share";

    held.gate.open();
    // key-a's and key-c's held ones, and the rest of the flood: refused for room, or for its keys.
    for (int i = 0; i < kAlone + kSpare + kFlood - floodAnswered; ++i) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "reply " << i;
        if (reply->value("cmd_id").toString().startsWith("fresh-")) {
            EXPECT_EQ(reply->value("msg_type").toString(), "error");
            floodRefused += reply->value("data").toString().startsWith("Too many commands waiting") ? 1 : 0;
        }
    }
    EXPECT_GE(floodRefused, kFlood - request_room::kHandedPerClient - 2 - kAlone - kSpare)
        << "past its window and share, the flood is refused";
    EXPECT_TRUE(silentFor(300)) << "each answered once";
}

TEST_F(FairShare, MadeUpKeysWritesAreOneClientsLineAndWhatWaitsInItCountsInTheRoomOfAll)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    constexpr int kRoom = 20;
    pool.setWaitingTotal(kRoom);
    // Ten made-up keys, five writes each, one client (their sender's): its first write held at
    // the gate, every other in line behind it, the writes of 20 KB.
    constexpr int kKeys = 10;
    constexpr int kEach = 5;
    const QString padding(20 * 1024, QLatin1Char('p'));
    std::vector<QString> sentOrder;
    for (int k = 0; k < kKeys; ++k)
        for (int n = 0; n < kEach; ++n) {
            const QString id = QString("fresh-key-%1/%2").arg(k).arg(n);
            publish({{"msg_type", "held_write"},
                     {"cmd_id", id},
                     {"sender", replyKey},
                     {"data", QJsonObject{{"api_key", QString("fresh-key-%1").arg(k)},
                                          {"hold", k == 0 && n == 0},
                                          {"comment", k == 0 && n == 0 ? QString() : padding}}}});
            sentOrder.push_back(id);
        }
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == 1 && pool.waitingTotal() == kRoom; }))
        << "started " << held.started.load() << ", waiting " << pool.waitingTotal();

    // A light client still gets in, its read and its writes: the heaviest gives way.
    publish({{"msg_type", "stats"}, {"cmd_id", "b-stats"}, {"sender", replyKey},
             {"data", QJsonObject{{"api_key", "key-b"}}}});
    for (int n = 0; n < 2; ++n)
        publish({{"msg_type", "held_write"},
                 {"cmd_id", QString("key-b/%1").arg(n)},
                 {"sender", replyKey},
                 {"data", QJsonObject{{"api_key", "key-b"}}}});
    const QString why = "Too many commands waiting: the commands of all clients that wait for the command pool are "
                        "at their ceiling, and this client's hold the most of them; send more once they are answered";
    std::vector<QString> madeUpAnswered;
    int refused = 0, bAnswered = 0;
    bool statsAnswered = false;
    auto take = [&](const QJsonObject& reply) {
        const QString id = reply.value("cmd_id").toString();
        if (id == "b-stats") {
            statsAnswered = true;
            EXPECT_EQ(reply.value("msg_type").toString(), "response");
        } else if (id.startsWith("key-b/")) {
            EXPECT_EQ(reply.value("msg_type").toString(), "response") << "the light client is not the one to give way";
            ++bAnswered;
        } else {
            madeUpAnswered.push_back(id);
            if (reply.value("msg_type").toString() == "error") {
                EXPECT_EQ(reply.value("data").toString(), why);
                ++refused;
            }
        }
    };
    // The light client is answered while the heavy one's first write still holds its line.
    while (!statsAnswered || bAnswered < 2) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "replies so far: " << madeUpAnswered.size() << " of the made-up keys'";
        take(*reply);
    }
    EXPECT_EQ(held.started.load(), 1);
    EXPECT_LE(pool.waitingTotal(), kRoom) << "what waits in line counts with the rest, within the room";

    held.gate.open();
    while (madeUpAnswered.size() < sentOrder.size()) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "replies so far: " << madeUpAnswered.size();
        take(*reply);
    }
    EXPECT_EQ(madeUpAnswered, sentOrder) << "one client's writes answered in the order sent, each once";
    EXPECT_GE(refused, kKeys * kEach - 1 - kRoom) << "what found no room was refused";
    EXPECT_TRUE(silentFor(300)) << "no write answered twice";
    EXPECT_EQ(pool.waitingTotal(), 0);
}
