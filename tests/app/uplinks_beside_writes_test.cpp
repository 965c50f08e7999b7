// A station's uplinks are stored on their own turn while many clients write large arrays, in the
// running program: each of sixteen administrators keeps one write of a thousand devices in flight
// over the broker, and an uplink published meanwhile is in SQLite before more than a few of those
// writes are answered. Storage takes the writes into its commits by turns across clients, about
// one heavy write a commit, so the uplink rides the next commit; when a commit took every write
// that had queued, the uplink waited behind all sixteen clients' writes, twice. Judged by the
// writes answered between the uplink's publication and its row, not by the clock.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <vector>

#include "server_with_clients.h"

using namespace stationlink;

namespace {

constexpr int kWriters = 16;
constexpr quint32 kFirstDevice = 2000001;
constexpr int kArray = 1000;
constexpr int kUplinks = 6;
// Writes answered between an uplink's publication and its row, at most: the one committing as it
// came, the one riding the next commit with it, and what is answered while the test looks.
constexpr int kAnsweredMeanwhileAtMost = 6;

class UplinksBesideWrites : public ServerWithClients {
protected:
    void startServing()
    {
        startWith([](SqliteFile& db) {
            for (int w = 0; w < kWriters; ++w)
                db.exec(QStringLiteral("INSERT INTO clients (id, apikey, role) VALUES (%1, 'writer-%1', 0)").arg(w + 1));
            db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                                   "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < %1) "
                                   "SELECT %2 + x, 4, '', 0, 0, 0, 2 FROM n")
                        .arg(kWriters * kArray - 1)
                        .arg(kFirstDevice));
            storeDevices(db, {}, {kKeylessModem});
        });
    }

    // Writer `w`'s `n`-th write: its own thousand devices.
    void write(int w, int n)
    {
        QJsonArray devices;
        for (int d = 0; d < kArray; ++d)
            devices.append(QJsonObject{{"modem_id", qint64(kFirstDevice + quint32(w * kArray + d))}, {"dl_strength", n % 20}});
        send({{"msg_type", "device_write"},
              {"data", QJsonObject{{"api_key", QString("writer-%1").arg(w + 1)}, {"device_array", devices}}}},
             QString("w%1-%2").arg(w).arg(n));
    }

    // Reads the writes' answers for `ms`, sending each writer's next as its last is answered;
    // returns how many were answered.
    int keepWriting(int ms)
    {
        int answered = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            const std::optional<RawMessage> m = broker->waitGet(replyQueue, 5);
            if (!m)
                continue;
            const QJsonObject reply = QJsonDocument::fromJson(m->body).object();
            EXPECT_EQ(reply.value("msg_type").toString(), "response") << m->body.left(300).toStdString();
            const QStringList id = reply.value("cmd_id").toString().mid(1).split('-');
            ++answered;
            write(id.value(0).toInt(), id.value(1).toInt() + 1);
        }
        return answered;
    }
};

} // namespace

TEST_F(UplinksBesideWrites, AnUplinkIsStoredBeforeMoreThanAFewOfManyClientsHeavyWritesAreAnswered)
{
    ASSERT_NO_FATAL_FAILURE(startServing());
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    ASSERT_TRUE(waitStation([](const RawMessage& m) { return m.routingKey == "station_hb.77"; }).has_value());
    SqliteFile db(run.path("tarvex.db3"));

    for (int w = 0; w < kWriters; ++w)
        write(w, 0);
    keepWriting(2000); // every writer's write in flight, the commits under load

    std::vector<int> meanwhile;
    for (int u = 0; u < kUplinks; ++u) {
        const QByteArray plain = QByteArray::fromHex("5500000000000000").replace(1, 1, QByteArray(1, char(u + 1)));
        publish(uplink(kKeylessModem, nullptr, u + 1, false, plain));
        const QString stored = QStringLiteral("SELECT count(*) FROM messages WHERE type=3 AND modem_id=%1 AND "
                                              "hex(payload)='%2'")
                                   .arg(kKeylessModem)
                                   .arg(QString::fromLatin1(plain.toHex().toUpper()));
        int answered = 0;
        QElapsedTimer t;
        t.start();
        while (db.scalar(stored) == 0) {
            ASSERT_LT(t.elapsed(), 60000) << "uplink " << u << " not stored";
            answered += keepWriting(10);
        }
        meanwhile.push_back(answered);
        keepWriting(300);
    }
    EXPECT_LE(*std::max_element(meanwhile.begin(), meanwhile.end()), kAnsweredMeanwhileAtMost)
        << "writes answered while each uplink waited for its commit: "
        << QStringList([&] {
               QStringList s;
               for (int n : meanwhile)
                   s << QString::number(n);
               return s;
           }())
               .join(' ')
               .toStdString();
}
