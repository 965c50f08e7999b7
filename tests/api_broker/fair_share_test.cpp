// The command pool shared fairly over the broker: one key's slow requests hold at most the
// threads nobody else needs, so another key's "stats" is answered while they still run, also
// when the slow requests name unknown keys beside the real one, and when three keys' slow
// requests, each key within its share, hold every thread; and a request whose time-out
// passed while it waited its turn is answered as every time-out is and never runs; a key whose
// line is full is refused at once, without holding another key's turn, also when a request
// names an unknown key before it; and a flood of fresh keys while the pool is busy fills the
// room for waiting commands once and is then refused at once, while an honest key's "stats"
// still gets in (the flood's newest giving way) and is answered.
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
    // Twelve lists each: the rest wait in their lines.
    sendSlow(32, [&](int i) { return heavy[(i + 1) % 3]; });
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    ASSERT_TRUE(testenv::waitUntil([&] {
        int waiting = 0;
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
    sendSlow(kAlone + 3, [](int) { return QStringLiteral("key-a"); }); // three wait
    ASSERT_TRUE(testenv::waitUntil([&] { return pool.waiting(tarvex::fair_clients::ofApiKey("key-a")) == 3; }));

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
    sendSlow(kAlone + 3, [](int) { return QStringLiteral("key-a"); }); // three wait
    ASSERT_TRUE(testenv::waitUntil([&] { return pool.waiting(tarvex::fair_clients::ofApiKey("key-a")) == 3; }));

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

TEST_F(FairShare, AFloodOfFreshKeysIsRefusedOverTheCeilingAndAnHonestKeysStatsIsAnswered)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    constexpr int kRoom = 20;
    pool.setWaitingTotal(kRoom);
    // The pool busy: key-a's first ones on every thread, key-c's on the spare one; two more of
    // key-a's wait.
    sendSlow(kAlone + 2, [](int) { return QStringLiteral("key-a"); });
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kAlone; }));
    constexpr int kSpare = tarvex::fair_pool::kSpareThreads;
    sendSlow(kSpare, [](int) { return QStringLiteral("key-c"); }, "busy");
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kAlone + kSpare; }));

    // Fresh keys of 20 KB each fill the room left, and every one after them is refused at once.
    constexpr int kFlood = 30;
    const int let_in = kRoom - 2;
    const QString padding(20 * 1024, QLatin1Char('p'));
    for (int i = 0; i < kFlood; ++i)
        publish({{"msg_type", "slow_list"},
                 {"cmd_id", QString("fresh-%1").arg(i)},
                 {"sender", replyKey},
                 {"data", QJsonObject{{"api_key", QString("fresh-key-%1").arg(i)}, {"comment", padding}}}});
    // The honest key's small request gets in: the flood's newest that got in gives way.
    publish({{"msg_type", "stats"}, {"cmd_id", "honest"}, {"sender", replyKey},
             {"data", QJsonObject{{"api_key", "key-b"}}}});

    QStringList refused;
    const QString why = "Too many commands waiting: the commands of all clients that wait for the command pool are "
                        "at their ceiling, and this client's hold the most of them; send more once they are answered";
    while (refused.size() < kFlood - let_in + 1) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "refusals so far: " << refused.join(' ').toStdString();
        EXPECT_EQ(reply->value("msg_type").toString(), "error");
        EXPECT_EQ(reply->value("data").toString(), why);
        refused << reply->value("cmd_id").toString();
    }
    EXPECT_EQ(held.started.load(), kAlone + kSpare) << "refused while the pool was still busy";
    QStringList expected;
    for (int i = let_in; i < kFlood; ++i)
        expected << QString("fresh-%1").arg(i);
    expected << QString("fresh-%1").arg(let_in - 1);
    EXPECT_EQ(refused, expected);
    EXPECT_EQ(pool.waiting(tarvex::fair_clients::ofApiKey("key-a")), 2) << "key-a's small waiting ones kept";

    held.gate.open();
    bool honestAnswered = false;
    // key-a's and key-c's held ones, the flood's that got in (each refused by its check), the honest one.
    const int answers = kAlone + 2 + kSpare + (let_in - 1) + 1;
    for (int i = 0; i < answers; ++i) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "reply " << i;
        if (reply->value("cmd_id").toString() == "honest") {
            honestAnswered = true;
            EXPECT_EQ(reply->value("msg_type").toString(), "response");
        }
    }
    EXPECT_TRUE(honestAnswered);
    EXPECT_TRUE(silentFor(300));
}

TEST_F(FairShare, FreshKeysWritesWaitingBehindASlowOneCountInTheRoomOfAllAndTheHeaviestGiveWay)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    constexpr int kRoom = 20;
    pool.setWaitingTotal(kRoom);
    // Each fresh key: a write held at the gate (running, or waiting for a thread), then writes
    // of 20 KB behind it in its line.
    constexpr int kKeys = 10;
    constexpr int kBehind = 4;
    const QString padding(20 * 1024, QLatin1Char('p'));
    std::map<QString, int> sent; // writes of each key
    for (int k = 0; k < kKeys; ++k) {
        const QString key = QString("fresh-key-%1").arg(k);
        for (int n = 0; n <= kBehind; ++n)
            publish({{"msg_type", "held_write"},
                     {"cmd_id", QString("%1/%2").arg(key).arg(n)},
                     {"sender", replyKey},
                     {"data", QJsonObject{{"api_key", key}, {"hold", n == 0}, {"comment", n == 0 ? QString() : padding}}}});
        sent[key] = kBehind + 1;
    }
    constexpr int kRunning = kAlone + tarvex::fair_pool::kSpareThreads;
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == kRunning && pool.waitingTotal() == kRoom; }));

    // Every reply: each key's in the order sent, each once; a refusal names the fault.
    const QString why = "Too many commands waiting: the commands of all clients that wait for the command pool are "
                        "at their ceiling, and this client's hold the most of them; send more once they are answered";
    std::map<QString, int> next; // each key's next write to be answered
    int replies = 0;
    int refused = 0;
    bool statsAnswered = false;
    auto take = [&](const QJsonObject& reply) {
        ++replies;
        if (reply.value("cmd_id").toString() == "b-stats") {
            statsAnswered = true;
            EXPECT_EQ(reply.value("msg_type").toString(), "response");
            return;
        }
        const QStringList id = reply.value("cmd_id").toString().split('/');
        ASSERT_EQ(id.size(), 2) << reply.value("cmd_id").toString().toStdString();
        EXPECT_EQ(id[1].toInt(), next[id[0]]++) << id[0].toStdString() << ": answers in the order sent, each once";
        if (reply.value("msg_type").toString() == "error") {
            EXPECT_EQ(reply.value("data").toString(), why);
            EXPECT_NE(id[0], "key-b") << "the light client is not the one to give way";
            ++refused;
        } else {
            EXPECT_EQ(reply.value("msg_type").toString(), "response");
        }
    };

    // A light client still gets in, its read and its writes, the one in its line too: they
    // wait in the room, the heaviest giving way, until a thread frees.
    publish({{"msg_type", "stats"}, {"cmd_id", "b-stats"}, {"sender", replyKey},
             {"data", QJsonObject{{"api_key", "key-b"}}}});
    for (int n = 0; n < 2; ++n)
        publish({{"msg_type", "held_write"},
                 {"cmd_id", QString("key-b/%1").arg(n)},
                 {"sender", replyKey},
                 {"data", QJsonObject{{"api_key", "key-b"}}}});
    sent["key-b"] = 2;
    const QString keyB = tarvex::fair_clients::ofApiKey("key-b");
    ASSERT_TRUE(testenv::waitUntil([&] { return pool.waiting(keyB) == 2 && pool.held(keyB) == 1; }))
        << "key-b waiting " << pool.waiting(keyB) << ", held " << pool.held(keyB);
    EXPECT_EQ(pool.waitingTotal(), kRoom) << "what waits in line counts with the rest, within the room";
    EXPECT_EQ(held.started.load(), kRunning);

    held.gate.open();
    int answers = 1; // key-b's stats
    for (const auto& [key, n] : sent)
        answers += n;
    while (replies < answers) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "replies so far: " << replies;
        take(*reply);
    }
    EXPECT_TRUE(statsAnswered);
    for (const auto& [key, n] : sent)
        EXPECT_EQ(next[key], n) << key.toStdString();
    EXPECT_GE(refused, kKeys * (kBehind + 1) - kRunning - kRoom) << "what found no room was refused";
    EXPECT_TRUE(silentFor(300)) << "no write answered twice";
    EXPECT_EQ(pool.waitingTotal(), 0);
}
