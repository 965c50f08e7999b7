// A request counts as the key whose rights it runs with, in the running program over the broker
// (over HTTP: tests/app/fair_share_http_test.cpp): made-up keys put before an administrator's key
// make no client of their own, so once that administrator's commands fill its share of the
// waiting room, such a request is refused "Too many commands waiting" as the administrator's own
// next one is. A request naming made-up keys alone counts as its sender and is refused for its
// keys, and another client's "stats" is answered meanwhile. (Each made-up first key used to be a
// client of its own, and every such request got in.)
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <sys/types.h>

#include "server_with_clients.h"

namespace {

constexpr int kWaitingPerClient = 2;
// The administrator's own, more than it may have running and waiting together however many
// threads the pool has (the broker's waiting room holds at most 10 of a client's, its share of
// the pool fewer): some run, its share waits, the rest are refused. So the requests after them
// find its share full while its first lists run, whatever the machine's threads or speed.
constexpr int kSlow = 24;
constexpr int kMadeUp = 4;

class ClientKeys : public ServerWithClients {
protected:
    void startServing()
    {
        setGeneral("COMMAND_WAITING_PER_CLIENT", QString::number(kWaitingPerClient));
        startWith([](SqliteFile& db) {
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'admin-b', 0), (2, 'other-user', 1)");
            db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50000) "
                                   "SELECT 1048576 + x, 4, '%1', 0, 0, 0, 2 FROM n")
                        .arg(QString(64, QLatin1Char('A'))));
        });
    }

    // Every device the keys see, searched for a frequency offset none has: seconds each.
    static QJsonObject slowList(const QJsonValue& keys)
    {
        return {{"api_key", keys}, {"limit", 0}, {"max_offset", 1000000}};
    }
};

bool refusedForRoom(const QJsonObject& reply)
{
    return reply.value("msg_type").toString() == "error" &&
           reply.value("data").toString().startsWith("Too many commands waiting");
}

} // namespace

TEST_F(ClientKeys, MadeUpKeysBeforeAnAdministratorsCountAsThatAdministrator)
{
    ASSERT_NO_FATAL_FAILURE(startServing());
    // A request of the administrator's key checked: storage has confirmed it.
    const QJsonObject first =
        call({{"msg_type", "device"}, {"data", QJsonObject{{"api_key", "admin-b"}, {"dev_ids", QJsonArray{1048577}}}}});
    ASSERT_EQ(first.value("msg_type").toString(), "response") << QJsonDocument(first).toJson().toStdString();

    // Over the broker: the administrator's slow lists fill its share, then made-up keys before its key,
    // all in the broker before the server may take any (stopped meanwhile), so the lists taken first
    // cannot end before the rest is taken, however fast they run.
    ASSERT_EQ(::kill(static_cast<pid_t>(run.processId()), SIGSTOP), 0);
    for (int i = 0; i < kSlow; ++i)
        send({{"msg_type", "device"}, {"data", slowList("admin-b")}}, QString("slow-%1").arg(i));
    for (int i = 0; i < kMadeUp; ++i)
        send({{"msg_type", "device"}, {"data", slowList(QJsonArray{QString("made-up-%1").arg(i), "admin-b"})}},
             QString("made-up-%1").arg(i));
    send({{"msg_type", "device"}, {"data", slowList(QJsonArray{"made-up-alone"})}}, "alone");
    send({{"msg_type", "stats"}, {"data", QJsonObject{{"api_key", "other-user"}}}}, "other");
    broker->readyCount(replyQueue); // a round trip: the broker has routed what went before it
    ASSERT_EQ(::kill(static_cast<pid_t>(run.processId()), SIGCONT), 0);

    for (int i = 0; i < kMadeUp; ++i) {
        const std::optional<QJsonObject> r = reply(QString("made-up-%1").arg(i), 120000);
        ASSERT_TRUE(r) << i;
        EXPECT_TRUE(refusedForRoom(*r)) << "counted as the administrator, whose share is full: "
                                        << QJsonDocument(*r).toJson().toStdString();
    }
    const std::optional<QJsonObject> alone = reply("alone", 120000);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->value("msg_type").toString(), "error");
    EXPECT_FALSE(refusedForRoom(*alone)) << "made-up keys alone count as their sender, refused for their keys: "
                                         << QJsonDocument(*alone).toJson().toStdString();
    const std::optional<QJsonObject> other = reply("other", 120000);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->value("msg_type").toString(), "response");
    int slowAnswered = 0;
    for (int i = 0; i < kSlow; ++i) {
        const std::optional<QJsonObject> r = reply(QString("slow-%1").arg(i), 240000);
        ASSERT_TRUE(r) << i;
        slowAnswered += refusedForRoom(*r) ? 0 : 1;
    }
    EXPECT_GT(slowAnswered, kWaitingPerClient) << "the administrator's own ran or waited within its share";
    EXPECT_LT(slowAnswered, kSlow) << "and its share was full";
}
