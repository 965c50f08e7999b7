// A write is answered only once storage has committed it, and one client's writes apply, and
// are answered, in the order sent; on the real server, broker, HTTP API and SQLite file:
// - killed with SIGKILL the moment a write is answered success, the server restarted holds it
//   (device and station writes, device and station deletions, over either road);
// - sixty writes of one client to one record sent back to back end on the last, answered in
//   the order sent, a refused one among them in its place (over the broker; over HTTP
//   pipelined on one connection);
// - a write whose commit storage refuses is answered an error naming storage's fault, on both
//   roads: the one the engine took is not known to be stored (and is, once storage takes writes
//   again), the ones after it are refused with nothing of them done.
#include "server_with_clients.h"

#include <QHostAddress>
#include <QTcpSocket>

using namespace stationlink;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '[' << l.join(", ").toStdString() << ']';
}

namespace {

constexpr quint32 kDevice = 0x00C0FFEE;
constexpr quint32 kStationId = 78;

void storeRecords(SqliteFile& db)
{
    storeDevices(db, {}, {kDevice});
    db.exec(QStringLiteral("UPDATE radiomodems SET hw_type='ORIGINAL', dl_strength=1 WHERE id=%1").arg(kDevice));
    db.exec(QStringLiteral("INSERT INTO stations (bs_id, comment) VALUES (%1, 'ORIGINAL')").arg(kStationId));
    db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
}

QByteArray compact(const QJsonValue& v)
{
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

QJsonObject deviceChange(const char* key, const QJsonValue& value, quint32 modem = kDevice)
{
    return QJsonObject{{"modem_id", qint64(modem)}, {QLatin1String(key), value}};
}

QJsonObject stationChange(const QString& comment, quint32 station = kStationId)
{
    return QJsonObject{{"bs_id", qint64(station)}, {"comment", comment}};
}

// One write as both roads send it: over the broker a command, over HTTP a method, path and body.
struct Write {
    QJsonObject command;
    QString method;
    QString path;
    QByteArray body;
};

Write deviceWrite(const QJsonObject& change)
{
    return {{{"msg_type", "device_write"}, {"api_key", "adm"}, {"device_array", QJsonArray{change}}},
            "POST",
            "/api/device?api_key=adm",
            compact(QJsonArray{change})};
}

Write stationWrite(const QJsonObject& change)
{
    return {{{"msg_type", "bs_write"}, {"api_key", "adm"}, {"bs_array", QJsonArray{change}}},
            "POST",
            "/api/bs?api_key=adm",
            compact(QJsonArray{change})};
}

// A storage that takes its time over a deletion: the commit of one comes a good while after
// the engine handed it over.
void slowDeletions(SqliteFile& db)
{
    db.exec("CREATE TABLE slow_rows (n INTEGER)");
    db.exec("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2500) "
            "INSERT INTO slow_rows SELECT n FROM c");
    for (const char* table : {"radiomodems", "stations"})
        db.exec(QStringLiteral("CREATE TRIGGER slow_delete_%1 AFTER DELETE ON %1 BEGIN "
                               "SELECT count(*) FROM slow_rows a, slow_rows b; END")
                    .arg(QLatin1String(table)));
}

enum class Road { broker, http };

struct KillCase {
    const char* name;
    Road road;
    std::function<Write()> write;
    QString check;    // a query on the file after the restart
    QString expected; // its rows, joined by ","
};

std::ostream& operator<<(std::ostream& os, const KillCase& c)
{
    return os << c.name;
}

class WriteCommit : public ServerWithClients {
protected:
    void start(const std::function<void(SqliteFile&)>& more = {})
    {
        startWith([&](SqliteFile& db) {
            storeRecords(db);
            if (more)
                more(db);
        });
    }
    // The write's answer over its road: success or the error's text.
    std::pair<bool, QString> answer(Road road, const Write& w)
    {
        if (road == Road::broker) {
            const QJsonObject r = call(w.command, 60000);
            const bool ok = r.value("msg_type").toString() == "response"
                            && r.value("data").toObject().value("result").toBool();
            return {ok, r.value("msg_type").toString() == "error" ? r.value("data").toString()
                                                                  : QString::fromUtf8(compact(r))};
        }
        const auto [status, body] = http(w.method, w.path, w.body);
        const bool ok = status == 200 && QJsonDocument::fromJson(body).object().value("result").toBool();
        return {ok, QStringLiteral("%1 %2").arg(status).arg(QString::fromUtf8(body))};
    }
    QString rowsOf(const QString& query) { return SqliteFile(run.path("tarvex.db3")).rows(query).join(','); }
    void restart()
    {
        const QString listening = QStringLiteral("HTTP API listening on port ");
        const int before = run.countInLog(listening);
        run.start();
        ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(listening) > before; }, 60000))
            << run.mainLog().right(3000).toStdString();
    }
};

class KilledAfterTheAnswer : public WriteCommit, public ::testing::WithParamInterface<KillCase> {};

const QString kHwType = QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(kDevice);
const QString kComment = QStringLiteral("SELECT comment FROM stations WHERE bs_id=%1").arg(kStationId);
const QString kDevices = QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1").arg(kDevice);
const QString kStations = QStringLiteral("SELECT count(*) FROM stations WHERE bs_id=%1").arg(kStationId);

Write deviceDeletion()
{
    return {{{"msg_type", "deletedevice"}, {"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kDevice)}}},
            "GET",
            QStringLiteral("/api/deletedevice?api_key=adm&dev_ids=%1").arg(kDevice),
            {}};
}

Write stationDeletion()
{
    return {{{"msg_type", "deletestation"}, {"api_key", "adm"}, {"bs_ids", QJsonArray{qint64(kStationId)}}},
            "GET",
            QStringLiteral("/api/deletestation?api_key=adm&bs_ids=%1").arg(kStationId),
            {}};
}

const KillCase kKillCases[] = {
    {"device_over_the_broker", Road::broker, [] { return deviceWrite(deviceChange("hw_type", "WRITTEN")); }, kHwType,
     "WRITTEN"},
    {"device_over_HTTP", Road::http, [] { return deviceWrite(deviceChange("hw_type", "WRITTEN")); }, kHwType, "WRITTEN"},
    {"station_over_the_broker", Road::broker, [] { return stationWrite(stationChange("WRITTEN")); }, kComment,
     "WRITTEN"},
    {"station_over_HTTP", Road::http, [] { return stationWrite(stationChange("WRITTEN")); }, kComment, "WRITTEN"},
    {"device_deletion_over_the_broker", Road::broker, deviceDeletion, kDevices, "0"},
    {"device_deletion_over_HTTP", Road::http, deviceDeletion, kDevices, "0"},
    {"station_deletion_over_the_broker", Road::broker, stationDeletion, kStations, "0"},
    {"station_deletion_over_HTTP", Road::http, stationDeletion, kStations, "0"},
};

} // namespace

TEST_P(KilledAfterTheAnswer, AWriteAnsweredSuccessIsStoredWhenTheServerIsKilledAtOnce)
{
    const KillCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(slowDeletions));
    const auto [ok, said] = answer(c.road, c.write());
    ASSERT_TRUE(ok) << said.toStdString();
    run.killHard();
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(rowsOf(c.check), c.expected) << run.mainLog().right(3000).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Roads, KilledAfterTheAnswer, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

// Sixty writes of one client to one record, sent back to back over the broker: every answer
// comes in the order sent, one to a record storage does not hold refused in its place, and the
// record holds the last as soon as the last is answered.
TEST_F(WriteCommit, SixtyWritesOfOneClientOverTheBrokerEndOnTheLastAndAreAnsweredInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* name;
        std::function<Write(int)> write; // the i-th write; every 15th names a record not stored
        QString check;
        QString last;
    };
    const Case cases[] = {
        {"station comments",
         [](int i) { return stationWrite(stationChange(QStringLiteral("seq-%1").arg(i), i % 15 == 7 ? 9999 : kStationId)); },
         kComment, "seq-59"},
        {"device strengths",
         [](int i) { return deviceWrite(deviceChange("dl_strength", i, i % 15 == 7 ? 0x00BADBAD : kDevice)); },
         QStringLiteral("SELECT dl_strength FROM radiomodems WHERE id=%1").arg(kDevice), "59"},
    };
    for (const Case& c : cases) {
        QStringList ids;
        for (int i = 0; i < 60; ++i) {
            ids << QStringLiteral("%1-%2").arg(QLatin1String(c.name)).arg(i);
            send(c.write(i).command, ids.last());
        }
        QStringList answered;
        QStringList refused;
        QElapsedTimer t;
        t.start();
        while (answered.size() < 60 && t.elapsed() < 60000) {
            const std::optional<RawMessage> m = broker->waitGet(replyQueue, 500);
            if (!m)
                continue;
            const QJsonObject o = QJsonDocument::fromJson(m->body).object();
            answered << o.value("cmd_id").toString();
            if (o.value("msg_type").toString() == "error")
                refused << o.value("cmd_id").toString();
        }
        EXPECT_EQ(rowsOf(c.check), c.last) << c.name << ": the last answer leaves after its commit";
        EXPECT_EQ(answered, ids) << c.name;
        EXPECT_EQ(refused, (QStringList{ids[7], ids[22], ids[37], ids[52]})) << c.name;
    }
}

// The same over HTTP, sixty requests pipelined on one connection.
TEST_F(WriteCommit, SixtyWritesPipelinedOnOneHttpConnectionEndOnTheLast)
{
    ASSERT_NO_FATAL_FAILURE(start());
    QByteArray requests;
    for (int i = 0; i < 60; ++i) {
        const QByteArray body = compact(QJsonArray{stationChange(QStringLiteral("seq-%1").arg(i))});
        requests += "POST /api/bs?api_key=adm HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, httpPort);
    ASSERT_TRUE(socket.waitForConnected(10000));
    socket.write(requests);
    QByteArray replies;
    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            socket.waitForReadyRead(100);
            replies += socket.readAll();
            return replies.count("HTTP/1.1 ") >= 60;
        },
        60000))
        << replies.right(2000).toStdString();
    EXPECT_EQ(replies.count("HTTP/1.1 200"), 60) << replies.left(2000).toStdString();
    EXPECT_EQ(rowsOf(kComment), "seq-59") << "the last answer leaves after its commit";
}

// A write whose commit storage refuses for a reason of its own is answered an error naming the
// fault on both roads, never success: the one the engine took is not known to be stored, and
// storage writes it once it can; the one after it is refused with nothing of it done.
TEST_F(WriteCommit, AWriteWhoseCommitStorageRefusesIsAnsweredTheFaultAndNothingRefusedIsStored)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // A fault of storage's own (no refusal of what the row holds) on every save of the device.
    SqliteFile(run.path("tarvex.db3"))
        .exec(QStringLiteral("CREATE TRIGGER fail_device BEFORE UPDATE ON radiomodems WHEN NEW.id = %1 BEGIN "
                             "SELECT json('not json'); END")
                  .arg(kDevice));
    const struct {
        const char* road;
        Road how;
        const char* hw;
        const char* said;
    } roads[] = {{"broker", Road::broker, "FIRST", "is not known"},
                 {"HTTP", Road::http, "SECOND", "503 The write is not committed"}};
    for (const auto& r : roads) {
        const auto [ok, said] = answer(r.how, deviceWrite(deviceChange("hw_type", r.hw)));
        EXPECT_FALSE(ok) << r.road << ": " << said.toStdString();
        EXPECT_TRUE(said.contains("malformed JSON")) << r.road << ": " << said.toStdString();
        EXPECT_TRUE(said.contains(QLatin1String(r.said))) << r.road << ": " << said.toStdString();
        EXPECT_FALSE(said.contains("UPDATE")) << r.road << ": the fault, not the server's statement";
    }
    EXPECT_TRUE(run.mainLog().contains("Storage refuses writes"));
    EXPECT_EQ(rowsOf(kHwType), "ORIGINAL");

    SqliteFile(run.path("tarvex.db3")).exec("DROP TRIGGER fail_device");
    EXPECT_TRUE(pollUntil([&] { return rowsOf(kHwType) == "FIRST"; }, 60000))
        << rowsOf(kHwType).toStdString() << "\n" << run.mainLog().right(3000).toStdString();
    ASSERT_TRUE(run.waitForLog("Storage takes writes again"));
    const auto [ok, said] = answer(Road::broker, deviceWrite(deviceChange("hw_type", "THIRD")));
    EXPECT_TRUE(ok) << said.toStdString();
    EXPECT_EQ(rowsOf(kHwType), "THIRD");
}
