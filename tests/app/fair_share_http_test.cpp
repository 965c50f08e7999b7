// The command pool shared fairly over HTTP: one client's twelve slow requests hold at most the
// threads nobody else needs, so another client's "stats" is answered while they still run, also
// when three clients' slow requests, each client within its share, hold every thread. The
// client is the api key a request names, from whatever address; without one, the token's
// subject when tokens are required, else the peer address. The HTTP API runs in its own thread
// as in the program, over real sockets with curl; the slow command is held at a gate by the test.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "bearer_token.h"
#include "client_identity.h"
#include "blocking_call.h"
#include "clock.h"
#include "command_route.h"
#include "command_table.h"
#include "fair_pool.h"
#include "gate.h"
#include "handler_runner.h"
#include "high_water.h"
#include "http_api.h"
#include "http_server.h"
#include "test_env.h"

namespace {

struct held_runs {
    testenv::Gate gate;
    std::atomic<int> built{0}; // requests that reached their command
    std::atomic<int> started{0};
    testenv::HighWater at_once;
};

held_runs* g_held = nullptr;

struct HeldList {
    static std::shared_ptr<HeldList> create(const command_services&)
    {
        ++g_held->built;
        return std::make_shared<HeldList>();
    }
    QJsonDocument exec(const model::command&)
    {
        ++g_held->started;
        g_held->at_once.enter();
        g_held->gate.wait();
        g_held->at_once.leave();
        return QJsonDocument(QJsonObject{{"list", "done"}});
    }
};

struct QuickStats {
    static std::shared_ptr<QuickStats> create(const command_services&) { return std::make_shared<QuickStats>(); }
    QJsonDocument exec(const model::command&) { return QJsonDocument(QJsonObject{{"stats", 1}}); }
};

const QString kSignKey = QStringLiteral("a signing key of this site, long enough");
// What a client alone runs at once: every thread.
constexpr int kAlone = 4;

QByteArray tokenFor(const QString& user)
{
    const QByteArray header = QByteArray("{}").toBase64();
    const QJsonObject claims{{"user_id", user}, {"exp", qint64(tarvex::Clock::nowSecs() + 3600)}};
    const QByteArray body = QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64();
    const QByteArray mac = tarvex::http::hmacMd5(kSignKey.toUtf8(), header + "." + body).toHex();
    return header + "." + body + "." + mac.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

class FairShareHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_held = &held;
        previousThreads = QThreadPool::globalInstance()->maxThreadCount();
        QThreadPool::globalInstance()->setMaxThreadCount(4); // as the program caps it
    }

    void TearDown() override
    {
        held.gate.open();
        for (auto& c : curls)
            c->waitForFinished(30000);
        tarvex::fair_pool::process().waitForDone();
        if (server) {
            tarvex::http::HttpServer* s = server;
            testenv::runBlockingThere(s, [s] { delete s; });
            thread.quit();
            thread.wait();
        }
        api.reset();
        QThreadPool::globalInstance()->setMaxThreadCount(previousThreads);
        g_held = nullptr;
    }

    void serve(const http_api_settings& tokens)
    {
        table = std::make_unique<CommandTable>(std::vector<command_row>{
            {"stats", build_runner<QuickStats>, AccessKind::no_check, true},
            {"messages", build_runner<HeldList>, AccessKind::no_check, true},
        });
        api = std::make_unique<tarvex::http::HttpApi>(command_services(), tokens, *table);
        server = new tarvex::http::HttpServer();
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0, api->requestHandler()));
        port = server->serverPort();
        server->moveToThread(&thread);
        thread.start();
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    // Starts curl for `path`; it prints the status.
    QProcess& startCurl(const QString& path, const QStringList& extra = {})
    {
        curls.push_back(std::make_unique<QProcess>());
        QProcess& p = *curls.back();
        p.start("curl", QStringList{"-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}"} + extra
                            << url(path));
        EXPECT_TRUE(p.waitForStarted());
        return p;
    }

    static int statusOf(QProcess& p)
    {
        EXPECT_TRUE(testenv::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 30000));
        return p.readAllStandardOutput().toInt();
    }

    // Twelve slow lists of one client, all reached their command; as many run as it may alone.
    // `extra(i)`: curl's options for the i-th.
    void twelveHeld(const std::function<QStringList(int)>& extra, const QString& path = "/api/messages")
    {
        for (int i = 0; i < 12; ++i)
            startCurl(path, extra(i));
        ASSERT_TRUE(
            testenv::waitUntil([&] { return held.built.load() == 12 && held.started.load() == kAlone; }, 30000));
    }

    void releaseAndCheckTheTwelve()
    {
        held.gate.open();
        for (size_t i = 0; i < 12; ++i)
            EXPECT_EQ(statusOf(*curls[i]), 200) << "slow request " << i;
        EXPECT_EQ(held.started.load(), 12);
        EXPECT_EQ(held.at_once.highest.load(), kAlone);
    }

    held_runs held;
    std::unique_ptr<CommandTable> table;
    std::unique_ptr<tarvex::http::HttpApi> api;
    tarvex::http::HttpServer* server = nullptr;
    QThread thread;
    quint16 port = 0;
    std::vector<std::unique_ptr<QProcess>> curls;
    int previousThreads = 0;
};

} // namespace

TEST_F(FairShareHttp, AnotherAddressesStatsIsAnsweredWhileOneAddressesTwelveSlowRequestsRun)
{
    serve(http_api_settings());
    twelveHeld([](int) { return QStringList(); });
    // Another host of the loopback network: another client.
    QProcess& stats = startCurl("/api/stats", {"--interface", "127.0.0.2"});
    EXPECT_EQ(statusOf(stats), 200);
    EXPECT_EQ(held.started.load(), kAlone) << "answered while the first client's first ones still run";
    releaseAndCheckTheTwelve();
}

TEST_F(FairShareHttp, ThreeAddressesWithinTheirSharesHoldEveryThreadAndAFourthsStatsIsAnswered)
{
    serve(http_api_settings());
    const QStringList heavy{"127.0.0.11", "127.0.0.12", "127.0.0.13"};
    auto from = [](const QString& address) { return QStringList{"--interface", address}; };
    // The four threads taken one by one: one list of each, then a second of the first; no
    // client past its share.
    int running = 0;
    for (const QString& address : {heavy[0], heavy[1], heavy[2], heavy[0]}) {
        startCurl("/api/messages", from(address));
        ++running;
        ASSERT_TRUE(testenv::waitUntil([&] { return held.started.load() == running; }, 30000));
    }
    // Twelve lists each: the rest wait in their lines.
    for (int i = 4; i < 36; ++i)
        startCurl("/api/messages", from(heavy[i % 3]));
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            int waiting = 0;
            for (const QString& address : heavy)
                waiting += pool.waiting("peer:" + address);
            return waiting == 32;
        },
        30000));

    // A client running nothing starts on the spare thread at once, not behind a whole list.
    QProcess& stats = startCurl("/api/stats", from("127.0.0.2"));
    EXPECT_EQ(statusOf(stats), 200);
    EXPECT_EQ(held.started.load(), 4) << "answered while every list still runs";

    held.gate.open();
    for (size_t i = 0; i < 36; ++i)
        EXPECT_EQ(statusOf(*curls[i]), 200) << "slow request " << i;
    EXPECT_EQ(held.started.load(), 36);
}

TEST_F(FairShareHttp, OneKeyOverTwelveAddressesIsOneClientAndAnotherAddressesStatsIsAnswered)
{
    serve(http_api_settings());
    // A key storage confirmed, as a client's key is once a request of it has been checked.
    client_identity::process().learn({client_model{"one-key", 7, client_model::user}});
    // Each of the twelve from a host of its own, all naming one key.
    twelveHeld([](int i) { return QStringList{"--interface", QStringLiteral("127.0.0.%1").arg(10 + i)}; },
               "/api/messages?api_key=one-key");
    QProcess& stats = startCurl("/api/stats", {"--interface", "127.0.0.2"});
    EXPECT_EQ(statusOf(stats), 200);
    EXPECT_EQ(held.started.load(), kAlone) << "answered while the key's first ones still run";
    releaseAndCheckTheTwelve();
}

// A made-up key put before a key storage knows makes no client of its own: from another address,
// such a request counts as that key, whose share of the waiting room is full, and is refused.
TEST_F(FairShareHttp, MadeUpKeysBeforeAKnownKeyCountAsThatKeyWhoseShareRefusesThem)
{
    serve(http_api_settings());
    client_identity::process().learn({client_model{"one-key", 7, client_model::user}});
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    pool.setClientWaiting(12 - kAlone);
    twelveHeld([](int) { return QStringList(); }, "/api/messages?api_key=one-key");
    ASSERT_TRUE(testenv::waitUntil([&] { return pool.waiting("key:one-key") == 12 - kAlone; }, 30000));

    QProcess& madeUp = startCurl("/api/messages?api_key=made-up%2Cone-key", {"--interface", "127.0.0.2"});
    EXPECT_EQ(statusOf(madeUp), 503) << "the key's share is full";
    QProcess& stats = startCurl("/api/stats?api_key=made-up-alone", {"--interface", "127.0.0.3"});
    EXPECT_EQ(statusOf(stats), 200) << "made-up keys alone count as their address";
    EXPECT_EQ(held.built.load(), 13);
    pool.setClientWaiting(tarvex::fair_pool::kDefaultClientWaiting);
    releaseAndCheckTheTwelve();
}

TEST_F(FairShareHttp, WithTokensRequiredAnotherSubjectsStatsIsAnsweredFromTheSameAddress)
{
    http_api_settings tokens;
    tokens.token_sign_key = kSignKey;
    tokens.require_token = true;
    serve(tokens);
    const QString token = "authorization: Bearer " + QString::fromLatin1(tokenFor("user-a"));
    twelveHeld([&](int) { return QStringList{"-H", token}; });
    const QString other = "authorization: Bearer " + QString::fromLatin1(tokenFor("user-b"));
    QProcess& stats = startCurl("/api/stats", {"-H", other});
    EXPECT_EQ(statusOf(stats), 200);
    EXPECT_EQ(held.started.load(), kAlone);
    releaseAndCheckTheTwelve();
}

TEST(FairShareHttpClient, TheClientARequestIsChargedTo)
{
    using tarvex::http::CmdApiHandler;
    using tarvex::http::HttpContext;
    http_api_settings open;
    http_api_settings required;
    required.require_token = true;
    required.token_sign_key = kSignKey;
    HttpContext none;
    HttpContext user;
    user.valid = true;
    user.user_id = "u-1";
    user.userName = "Ann";
    HttpContext named;
    named.valid = true;
    named.userName = "Ann";
    HttpContext bare;
    bare.valid = true;
    // The keys storage confirmed; "made-up" it never did.
    client_identity::process().learn({client_model{"k-1", 1, client_model::user},
                                      client_model{"k-2", 2, client_model::user},
                                      client_model{"k-3", 3, client_model::user},
                                      client_model{"admin", 4, client_model::admin}});
    const QJsonObject noKey;
    const QJsonObject aKey{{"api_key", "k-1,k-2"}};
    const QJsonObject keyList{{"api_key", QJsonArray{"k-3", "k-1"}}};
    const QJsonObject emptyKeys{{"api_key", QJsonArray()}};
    const QJsonObject madeUpFirst{{"api_key", QJsonArray{"made-up", "k-2"}}};
    const QJsonObject madeUpOnly{{"api_key", "made-up"}};
    const QJsonObject adminLast{{"api_key", "k-1,made-up,admin"}};
    struct Case {
        const char* name;
        const http_api_settings& tokens;
        const HttpContext& token;
        QString peer;
        const QJsonObject& data;
        QString client;
    };
    const Case cases[] = {
        {"no token: the peer", open, none, "127.0.0.1", noKey, "peer:127.0.0.1"},
        {"an IPv4-mapped peer is its IPv4 address", open, none, "::ffff:127.0.0.1", noKey, "peer:127.0.0.1"},
        {"an IPv6 peer by its /64", open, none, "2001:db8:1:2::17", noKey, "peer:2001:db8:1:2::/64"},
        {"another host of the same /64", open, none, "2001:db8:1:2:aaaa::1", noKey, "peer:2001:db8:1:2::/64"},
        {"tokens not required: a token changes nothing", open, user, "127.0.0.1", noKey, "peer:127.0.0.1"},
        {"tokens required: the subject", required, user, "127.0.0.1", noKey, "token:u-1"},
        {"tokens required, no user_id: the user name", required, named, "127.0.0.1", noKey, "token:Ann"},
        {"tokens required, a token without a subject: the peer", required, bare, "10.0.0.9", noKey,
         "peer:10.0.0.9"},
        {"tokens required, no valid token: the peer", required, none, "10.0.0.9", noKey, "peer:10.0.0.9"},
        {"an api key: its first key, from any address", open, none, "10.0.0.9", aKey, "key:k-1"},
        {"an api key from another address: the same client", open, none, "2001:db8::1", aKey, "key:k-1"},
        {"an api key beside a token's subject: the key", required, user, "127.0.0.1", aKey, "key:k-1"},
        {"keys as a list: the first", open, none, "127.0.0.1", keyList, "key:k-3"},
        {"an empty key list names no key", open, none, "127.0.0.1", emptyKeys, "peer:127.0.0.1"},
        {"a made-up key first: the first key storage knows", open, none, "127.0.0.1", madeUpFirst, "key:k-2"},
        {"made-up keys alone: the peer", open, none, "10.0.0.9", madeUpOnly, "peer:10.0.0.9"},
        {"made-up keys alone with tokens required: the subject", required, user, "10.0.0.9", madeUpOnly, "token:u-1"},
        {"an administrator's key among them: the administrator's", open, none, "127.0.0.1", adminLast, "key:admin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CmdApiHandler::clientOf(c.tokens, c.token, c.peer, c.data), c.client) << c.name;
}
