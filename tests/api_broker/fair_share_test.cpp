// The command pool shared fairly over the broker: one key's slow requests hold at most its
// share of the four pool threads, so another key's "stats" is answered while they still run,
// also when the slow requests name unknown keys beside the real one; and a request whose
// time-out passed while it waited its turn is answered as every time-out is and never runs; a
// key whose line is full is refused at once, without holding another key's turn, also when a
// request names an unknown key before it.
// The slow command is held at a gate by the test; the connection, broker and storage are real.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QThreadPool>
#include <atomic>
#include <memory>

#include "api_broker_fixture.h"
#include "command_table.h"
#include "fair_clients.h"
#include "fair_pool.h"
#include "gate.h"
#include "high_water.h"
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
        QThreadPool::globalInstance()->waitForDone();
        tarvex::fair_pool::process().setClientWaiting(tarvex::fair_pool::kDefaultClientWaiting);
        ApiBrokerFixture::TearDown();
        QThreadPool::globalInstance()->setMaxThreadCount(previousThreads);
        g_held = nullptr;
    }

    void startServing()
    {
        addClient("key-a", client_model::user);
        addClient("key-b", client_model::user);
        std::vector<command_row> rows{*CommandTable::standard().find("stats"),
                                      {"slow_list", build_runner<HeldList>, AccessKind::client_scope, true}};
        table = std::make_unique<CommandTable>(std::move(rows));
        start();
        api().setCommandTable(table.get());
    }

    void sendSlow(int n, const std::function<QString(int)>& apiKey)
    {
        for (int i = 0; i < n; ++i)
            publish({{"msg_type", "slow_list"},
                     {"cmd_id", QString("slow-%1").arg(i)},
                     {"sender", replyKey},
                     {"data", QJsonObject{{"api_key", apiKey(i)}}}});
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
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() >= 2; }));

    const QJsonObject stats =
        call({{"msg_type", "stats"}, {"cmd_id", "b-stats"}, {"data", QJsonObject{{"api_key", "key-b"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");
    EXPECT_EQ(stats.value("cmd_id").toString(), "b-stats");
    EXPECT_EQ(held.started.load(), 2) << "answered while key-a's first two still run, the rest waiting";

    held.gate.open();
    for (int i = 0; i < 12; ++i) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply) << "slow reply " << i;
        EXPECT_EQ(reply->value("msg_type").toString(), "response");
    }
    EXPECT_EQ(held.started.load(), 12);
    EXPECT_EQ(held.at_once.highest.load(), 2);
}

TEST_F(FairShare, UnknownKeysBesideTheRealOneMakeNoNewClient)
{
    startServing();
    // Every request names itself anew first; the check finds key-a behind each.
    sendSlow(12, [](int i) { return QStringLiteral("unknown-%1,key-a").arg(i); });
    ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() >= 2; }));

    const QJsonObject stats = call({{"msg_type", "stats"}, {"data", QJsonObject{{"api_key", "key-b"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");
    EXPECT_EQ(held.started.load(), 2);

    held.gate.open();
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(nextReply()) << "slow reply " << i;
    EXPECT_EQ(held.at_once.highest.load(), 2);
}

TEST_F(FairShare, ARequestWhoseTimeOutPassedWhileItWaitedIsAnsweredAsEveryTimeOutAndNeverRuns)
{
    startServing();
    api().setCommandTimeoutMs(300);
    sendSlow(3, [](int) { return QStringLiteral("key-a"); });
    // The third waits behind key-a's two running ones; all three time out.
    QStringList answered;
    for (int i = 0; i < 3; ++i) {
        const std::optional<QJsonObject> reply = nextReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("msg_type").toString(), "error");
        EXPECT_EQ(reply->value("data").toString(), std::exception().what());
        answered << reply->value("cmd_id").toString();
    }
    answered.sort();
    EXPECT_EQ(answered, (QStringList{"slow-0", "slow-1", "slow-2"}));
    EXPECT_EQ(held.started.load(), 2);

    held.gate.open();
    QStringList log;
    EXPECT_TRUE(testenv::waitUntil([&] {
        log += newLogLines();
        return log.filter("slow_list (cmd_id \"slow-2\") not run: its time-out passed while it waited").size() == 1;
    }));
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(held.started.load(), 2) << "the waiting one never ran";
    EXPECT_TRUE(silentFor(300)) << "no second answer to any of them";
}

TEST_F(FairShare, AKeyWithAFullLineIsRefusedAtOnceAndAnotherKeyIsServed)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    pool.setClientWaiting(3);
    sendSlow(5, [](int) { return QStringLiteral("key-a"); }); // two run, three wait
    ASSERT_TRUE(testenv::waitUntil([&] { return pool.waiting(tarvex::fair_clients::byApiKey("key-a")) == 3; }));

    const QJsonObject refused =
        call({{"msg_type", "slow_list"}, {"cmd_id", "a-over"}, {"data", QJsonObject{{"api_key", "key-a"}}}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("cmd_id").toString(), "a-over");
    const QString why = refused.value("data").toString();
    EXPECT_TRUE(why.startsWith("Too many commands waiting: 3 ")) << why.toStdString();
    const QJsonObject stats = call({{"msg_type", "stats"}, {"data", QJsonObject{{"api_key", "key-b"}}}});
    EXPECT_EQ(stats.value("msg_type").toString(), "response");

    held.gate.open();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(nextReply()) << "slow reply " << i;
    EXPECT_EQ(held.started.load(), 5) << "the refused one never ran";
}

TEST_F(FairShare, AFullLineIsRefusedAlsoToRequestsThatNameAnUnknownKeyFirst)
{
    startServing();
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    pool.setClientWaiting(3);
    sendSlow(5, [](int) { return QStringLiteral("key-a"); }); // two run, three wait
    ASSERT_TRUE(testenv::waitUntil([&] { return pool.waiting(tarvex::fair_clients::byApiKey("key-a")) == 3; }));

    // Its own share (the unknown key's) has room; key-a's line, where its work would go, has none.
    const QJsonObject refused = call(
        {{"msg_type", "slow_list"}, {"cmd_id", "a-renamed"}, {"data", QJsonObject{{"api_key", "unknown-x,key-a"}}}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("cmd_id").toString(), "a-renamed");
    const QString why = refused.value("data").toString();
    EXPECT_TRUE(why.startsWith("Too many commands waiting: 3 ")) << why.toStdString();
    EXPECT_EQ(pool.waiting(tarvex::fair_clients::byApiKey("key-a")), 3);

    held.gate.open();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(nextReply()) << "slow reply " << i;
    EXPECT_EQ(held.started.load(), 5) << "the refused one never ran";
}
