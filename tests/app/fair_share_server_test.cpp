// The command pool shared fairly in the running program: one key keeps twelve slow device
// lists (50,000 stored devices read and searched, a reply of a few bytes) in the command
// API's queue, and another key's "stats" sent after them is answered before most of them,
// over the broker and over HTTP, also when the twelve come from twelve addresses (one key is
// one client). A first-come pool answered it only after nine of them, and so did a pool that
// took each address for a client of its own.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <functional>
#include <memory>
#include <vector>

#include "server_with_clients.h"

namespace {

constexpr int kSlow = 12;
// Fewer of the slow lists than this are answered before the other key's "stats": with every
// client in its own line it runs beside the first two; in one first-come line it waited for
// the first nine.
constexpr int kAnsweredBeforeAtMost = 5;

class FairShareServer : public ServerWithClients {
protected:
    void startServing()
    {
        startWith([](SqliteFile& db) {
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'slow-admin', 0), (2, 'other-user', 1)");
            db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50000) "
                                   "SELECT 1048576 + x, 4, '%1', 0, 0, 0, 2 FROM n")
                        .arg(QString(64, QLatin1Char('A'))));
        });
    }

    // Every device the administrator sees, searched for a frequency offset none has.
    static QJsonObject slowList() { return {{"api_key", "slow-admin"}, {"limit", 0}, {"max_offset", 1000000}}; }
};

} // namespace

TEST_F(FairShareServer, AnotherKeysStatsOvertakesOneKeysTwelveSlowListsOverTheBroker)
{
    ASSERT_NO_FATAL_FAILURE(startServing());
    for (int i = 0; i < kSlow; ++i)
        send({{"msg_type", "device"}, {"data", slowList()}}, QString("slow-%1").arg(i));
    send({{"msg_type", "stats"}, {"data", QJsonObject{{"api_key", "other-user"}}}}, "other");

    int slowBefore = 0, slowAll = 0;
    bool otherSeen = false;
    while (slowAll < kSlow || !otherSeen) {
        const std::optional<RawMessage> m = broker->waitGet(replyQueue, 60000);
        ASSERT_TRUE(m) << "replies so far: " << slowAll << " slow, other " << otherSeen;
        const QJsonObject reply = QJsonDocument::fromJson(m->body).object();
        EXPECT_EQ(reply.value("msg_type").toString(), "response") << m->body.left(300).toStdString();
        if (reply.value("cmd_id").toString() == "other") {
            otherSeen = true;
            slowBefore = slowAll;
        } else {
            ++slowAll;
        }
    }
    EXPECT_LE(slowBefore, kAnsweredBeforeAtMost) << "slow lists answered before the other key's stats";
}

namespace {

// Twelve slow lists of the administrator's key over HTTP, the i-th with curl's options
// `from(i)`, then another client's "stats" from 127.0.0.2, answered before most of them.
class FairShareServerHttp : public FairShareServer {
protected:
    void overtakes(const std::function<QStringList(int)>& from);
};

} // namespace

TEST_F(FairShareServerHttp, AnotherAddressesStatsOvertakesOneAddressesTwelveSlowListsOverHttp)
{
    overtakes([](int) { return QStringList(); });
}

TEST_F(FairShareServerHttp, AnotherAddressesStatsOvertakesOneKeysTwelveSlowListsFromTwelveAddresses)
{
    overtakes([](int i) { return QStringList{"--interface", QStringLiteral("127.0.0.%1").arg(10 + i)}; });
}

void FairShareServerHttp::overtakes(const std::function<QStringList(int)>& from)
{
    ASSERT_NO_FATAL_FAILURE(startServing());
    const QString base = QStringLiteral("http://127.0.0.1:%1/api/").arg(httpPort);
    QElapsedTimer clock;
    clock.start();
    // Each curl says when its reply ended: its start on the test's clock plus its own total.
    struct request {
        std::unique_ptr<QProcess> curl = std::make_unique<QProcess>();
        double startedMs = 0;
    };
    auto start = [&](request& r, const QStringList& args) {
        r.startedMs = double(clock.nsecsElapsed()) / 1e6;
        r.curl->start("curl", QStringList{"-sS", "--max-time", "120", "-o", "/dev/null", "-w",
                                          "%{http_code} %{time_total}"} + args);
        ASSERT_TRUE(r.curl->waitForStarted());
    };
    auto endedMs = [](request& r, int* status) {
        EXPECT_TRUE(r.curl->waitForFinished(120000));
        const QList<QByteArray> out = r.curl->readAllStandardOutput().split(' ');
        *status = out.value(0).toInt();
        return r.startedMs + out.value(1).toDouble() * 1000;
    };

    std::vector<request> slow(kSlow);
    for (int i = 0; i < kSlow; ++i)
        start(slow[size_t(i)], from(i) << base + "device?api_key=slow-admin&limit=0&max_offset=1000000");
    // All twelve are in before the other client asks: the server logs each request as it comes.
    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog("requests to: /api/device") >= kSlow; }, 60000));
    request other;
    start(other, {"--interface", "127.0.0.2", base + "stats?api_key=other-user"});
    int status = 0;
    const double otherEnded = endedMs(other, &status);
    EXPECT_EQ(status, 200);
    int answeredBefore = 0;
    for (request& r : slow) {
        if (endedMs(r, &status) < otherEnded)
            ++answeredBefore;
        EXPECT_EQ(status, 200);
    }
    EXPECT_LE(answeredBefore, kAnsweredBeforeAtMost) << "slow lists answered before the other client's stats";
}
