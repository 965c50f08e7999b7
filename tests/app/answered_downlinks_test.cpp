// A downlink answered an id is queued, in the running server, on both commands and both roads:
// one the engine would drop (a station not stored, one deleted just before, a device's full
// queue) is refused before it is answered, with no id and nothing stored; and a device deleted
// with downlinks in its queue takes them along as failed, in the engine and the file, also after
// a restart. These used to be answered an id and then dropped, read back failed, or left queued
// forever.
#include "server_with_clients.h"

using namespace stationlink;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr quint32 kDrx = kKeyedModem; // never heard: its downlinks wait in its queue
constexpr quint32 kStored = 78;       // a station of the file
constexpr int kQueue = 10;            // downlinks a device's queue holds

class AnsweredDownlinks : public ServerWithClients {
protected:
    void start()
    {
        startWith([](SqliteFile& db) {
            storeDevices(db, {kDrx}, {});
            db.exec(QStringLiteral("UPDATE radiomodems SET dl_mode=1 WHERE id=%1").arg(kDrx)); // DRX
            db.exec(QStringLiteral("INSERT INTO stations (bs_id) VALUES (%1)").arg(kStored));
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
        });
    }

    static QJsonObject downlink(const QString& tag, quint32 station = 0)
    {
        QJsonObject data{{"api_key", "adm"}, {"modem_id", qint64(kDrx)}, {"payload", "0102"}, {"status_id", tag}};
        if (station != 0)
            data.insert("station_id", qint64(station));
        return data;
    }

    // One downlink, as `command` over the broker or HTTP: "id <tag>", or the refusal ("<status>
    // <text>" over HTTP).
    QString ask(const char* command, bool overHttp, const QJsonObject& data)
    {
        if (overHttp) {
            const auto [status, body] =
                http("POST", QStringLiteral("/api/%1").arg(QLatin1String(command)), QJsonDocument(data).toJson());
            if (status != 200)
                return QStringLiteral("%1 %2").arg(status).arg(QString::fromUtf8(body));
            const QJsonObject o = QJsonDocument::fromJson(body).object();
            return QStringLiteral("id ") + o.value(o.contains("tag_id") ? "tag_id" : "db_id").toString();
        }
        const QJsonObject r = call({{"msg_type", command}, {"data", data}});
        if (r.value("msg_type").toString() == "error")
            return r.value("data").toString();
        const QJsonObject o = r.value("data").toObject();
        return QStringLiteral("id ") + o.value(o.contains("tag_id") ? "tag_id" : "db_id").toString();
    }

    QString statusesOf(const QString& where)
    {
        return SqliteFile(run.path("tarvex.db3"))
            .rows(QStringLiteral("SELECT status FROM downlinks WHERE %1 ORDER BY tag_id").arg(where))
            .join(',');
    }
};

struct Road {
    const char* command;
    bool overHttp;
};
const Road kRoads[] = {{"send_dl", false}, {"dl", false}, {"send_dl", true}, {"dl", true}};

// A status the device's whole queue reads, in the file's order.
QString repeated(const char* status)
{
    QStringList all;
    for (int i = 0; i < kQueue; ++i)
        all << QLatin1String(status);
    return all.join(',');
}

QString roadName(const Road& r)
{
    return QStringLiteral("%1 over %2").arg(QLatin1String(r.command), r.overHttp ? "HTTP" : "the broker");
}

} // namespace

TEST_F(AnsweredDownlinks, ADownlinkTheEngineCannotQueueIsRefusedBeforeAnyIdIsAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start());

    // A station that is not stored, and one deleted just before.
    const QJsonObject deleted = call({{"msg_type", "deletestation"},
                                      {"data", QJsonObject{{"api_key", "adm"}, {"bs_ids", QJsonArray{qint64(kStored)}}}}});
    ASSERT_EQ(deleted.value("data").toObject(), (QJsonObject{{"result", true}})) << run.mainLog().toStdString();
    int n = 0;
    for (const Road& road : kRoads) {
        struct Row {
            quint32 station;
            const char* refusal;
        } rows[] = {{99999, "no bs in db 99999"}, {kStored, "no bs in db 78"}};
        for (const Row& r : rows) {
            const QString tag = QStringLiteral("station-%1").arg(++n);
            const QString expected = road.overHttp ? QStringLiteral("404 ") + r.refusal : QString(r.refusal);
            EXPECT_EQ(ask(road.command, road.overHttp, downlink(tag, r.station)), expected)
                << roadName(road).toStdString();
            EXPECT_EQ(statusesOf(QStringLiteral("tag_id='%1'").arg(tag)), "") << "nothing stored";
        }
    }

    // The device's queue fills: each downlink answered an id is queued (the file says so at the
    // answer); every further one is refused, on every road, and leaves nothing.
    for (int i = 0; i < kQueue; ++i) {
        const QString tag = QStringLiteral("queued-%1").arg(i);
        ASSERT_EQ(ask("send_dl", false, downlink(tag)), "id " + tag);
        EXPECT_EQ(statusesOf(QStringLiteral("tag_id='%1'").arg(tag)), "1") << tag.toStdString();
    }
    const QString full =
        QStringLiteral("No room now: the downlink queue of modem %1 is full; ask again once one of its downlinks "
                       "has left it")
            .arg(kDrx);
    for (const Road& road : kRoads) {
        const QString tag = QStringLiteral("over-%1").arg(++n);
        EXPECT_EQ(ask(road.command, road.overHttp, downlink(tag)), road.overHttp ? "503 " + full : full)
            << roadName(road).toStdString();
        EXPECT_EQ(statusesOf(QStringLiteral("tag_id='%1'").arg(tag)), "");
    }
    EXPECT_EQ(statusesOf(QStringLiteral("modem_id=%1").arg(kDrx)), repeated("1"));
}

TEST_F(AnsweredDownlinks, ADeletedDevicesQueuedDownlinksFailWithItAlsoAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(start());
    QStringList tags;
    for (int i = 0; i < kQueue; ++i) {
        tags << QStringLiteral("gone-%1").arg(i);
        ASSERT_EQ(ask(i % 2 ? "dl" : "send_dl", false, downlink(tags.last())), "id " + tags.last());
    }
    const QJsonObject deleted = call({{"msg_type", "deletedevice"},
                                      {"data", QJsonObject{{"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kDrx)}}}}});
    ASSERT_EQ(deleted.value("data").toObject(), (QJsonObject{{"result", true}})) << run.mainLog().toStdString();

    const QString failed = repeated("5");
    auto readBack = [&](const char* when) {
        QStringList read;
        for (const QString& tag : tags)
            read << QString::number(call({{"msg_type", "dl_message_status"},
                                          {"data", QJsonObject{{"api_key", "adm"}, {"tag_id", tag}}}})
                                        .value("data")
                                        .toObject()
                                        .value("status")
                                        .toInt());
        EXPECT_EQ(read.join(','), failed) << when << ": dl_message_status";
        EXPECT_EQ(statusesOf(QStringLiteral("modem_id=%1").arg(kDrx)), failed) << when << ": the file";
    };
    readBack("at the answer");

    ASSERT_NO_FATAL_FAILURE(restart(false));
    const QString log = run.mainLog();
    const QString loaded = log.mid(log.lastIndexOf(QStringLiteral("Loaded ")), 80);
    EXPECT_TRUE(loaded.contains(QStringLiteral(" 0 queued downlinks"))) << loaded.toStdString();
    readBack("after a restart");
}
