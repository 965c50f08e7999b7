// Two real instances on one SQLite file and one broker, each holding the devices whose id modulo
// 2 is its number:
// - over HTTP, a command naming a device the other instance serves is refused 421, naming the
//   instance that serves it, and nothing of it takes effect; the serving instance takes it;
// - over the broker, where both instances receive every request, each request pipelined by one
//   client is answered exactly once: a command on a device by its instance, a write of what both
//   share by instance 0, and the file ends on the last answered value;
// - one client alternating its station writes between the instances, heartbeats flowing: no
//   instance stores an older copy of a field over a newer answered write;
// - a station or client relations written through one instance reach the other's engine.
#include "two_instances.h"

using namespace stationlink;

namespace {

constexpr quint32 kEven = 0x00C0FFEE; // instance 0's
constexpr quint32 kOdd = 0x00C0FFEF;  // instance 1's
constexpr quint32 kStationId = 78;

void storeRecords(SqliteFile& db)
{
    storeDevices(db, {}, {kEven, kOdd});
    db.exec(QStringLiteral("UPDATE radiomodems SET hw_type='ORIGINAL'"));
    db.exec(QStringLiteral("INSERT INTO stations (bs_id, comment, address) VALUES (%1, 'ORIGINAL', 'ORIGINAL')")
                .arg(kStationId));
    db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
}

QByteArray compact(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

QString servedBy(quint32 device, int instance)
{
    return QStringLiteral("Device %1 is served by instance %2 of 2: send its commands there").arg(device).arg(instance);
}

class Instances : public TwoInstances {
protected:
    void start() { startWith(storeRecords); }
    QString stored(const QString& sql)
    {
        SqliteFile db(databaseFile());
        return db.rows(sql).join(',');
    }
};

} // namespace

TEST_F(Instances, OverHttpADeviceOfTheOtherInstanceIsRefusedNamingIt)
{
    start();
    struct Case {
        const char* name;
        QString method;
        QString path; // %1: the device
        QByteArray body;
    };
    const Case cases[] = {
        {"device_write", "POST", "/api/device?api_key=adm",
         compact({QJsonObject{{"modem_id", "%1"}, {"hw_type", "written"}}})},
        {"deletedevice", "GET", "/api/deletedevice?api_key=adm&dev_ids=%1", {}},
        {"send_dl", "GET", "/api/send_dl?api_key=adm&modem_id=%1&payload=0102&tag_id=refused-%1", {}},
        {"dl", "GET", "/api/dl?api_key=adm&modem_id=%1&payload=0102&status_id=refused-dl-%1", {}},
        {"prot", "GET", "/api/prot?api_key=adm&dev_id=%1", {}},
    };
    for (const Case& c : cases) {
        for (const auto& [device, other] : {std::pair<quint32, int>{kOdd, 0}, {kEven, 1}}) {
            QByteArray body = c.body;
            body.replace("\"%1\"", QByteArray::number(device));
            const auto [status, text] = http(other, c.method, c.path.arg(device), body);
            EXPECT_EQ(status, 421) << c.name << " of " << device << " at instance " << other;
            EXPECT_EQ(text.toStdString(), servedBy(device, 1 - other).toStdString()) << c.name;
        }
    }
    EXPECT_EQ(stored("SELECT count(*) FROM radiomodems WHERE hw_type='ORIGINAL'").toStdString(), "2")
        << "nothing was written";
    EXPECT_EQ(stored("SELECT count(*) FROM downlinks").toStdString(), "0") << "nothing was queued";

    // The serving instance takes it.
    const auto [status, text] = http(1, "POST", "/api/device?api_key=adm",
                                     compact({QJsonObject{{"modem_id", qint64(kOdd)}, {"hw_type", "written"}}}));
    EXPECT_EQ(status, 200) << text.toStdString();
    EXPECT_EQ(stored(QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(kOdd)).toStdString(), "written");
    EXPECT_EQ(http(0, "GET", QStringLiteral("/api/send_dl?api_key=adm&modem_id=%1&payload=0102&tag_id=taken")
                                 .arg(kEven)).first,
              200);
}

TEST_F(Instances, OverTheBrokerEachPipelinedRequestIsAnsweredOnce)
{
    start();
    struct Sent {
        QString id;
        int answering; // the instance that answers it
        bool success;
    };
    QList<Sent> sent;
    auto pipeline = [&](const QJsonObject& request, int answering, bool success = true) {
        const QString id = QStringLiteral("p%1").arg(sent.size());
        send(request, id);
        sent << Sent{id, answering, success};
    };
    auto deviceWrite = [](quint32 device, const QString& hw_type) {
        return QJsonObject{{"msg_type", "device_write"},
                           {"api_key", "adm"},
                           {"device_array", QJsonArray{QJsonObject{{"modem_id", qint64(device)}, {"hw_type", hw_type}}}}};
    };
    for (int i = 0; i < 10; ++i) {
        pipeline({{"msg_type", "bs_write"},
                  {"api_key", "adm"},
                  {"bs_array", QJsonArray{QJsonObject{{"bs_id", qint64(kStationId)}, {"comment", QString("p-%1").arg(i)}}}}},
                 0);
        pipeline(deviceWrite(kEven, QString("e-%1").arg(i)), 0);
        pipeline(deviceWrite(kOdd, QString("o-%1").arg(i)), 1);
    }
    pipeline({{"msg_type", "send_dl"}, {"api_key", "adm"}, {"modem_id", qint64(kOdd)}, {"payload", "0102"}}, 1);
    pipeline({{"msg_type", "deletemessage"},
              {"api_key", "adm"},
              {"modem_id", qint64(kEven)},
              {"time_detected", 1700000000},
              {"type", 3},
              {"station_id", 78},
              {"iter", 1}},
             0);
    pipeline({{"msg_type", "clients"},
              {"api_key", "adm"},
              {"clients_devices",
               QJsonArray{QJsonObject{{"api_key", "u1"}, {"role", "user"}, {"dev_id", QJsonArray{qint64(kOdd)}}}}}},
             0);
    // Devices of both instances in one request: the first one's instance refuses it whole.
    QJsonObject both = deviceWrite(kEven, "both");
    both.insert("device_array", QJsonArray{QJsonObject{{"modem_id", qint64(kEven)}, {"hw_type", "both"}},
                                           QJsonObject{{"modem_id", qint64(kOdd)}, {"hw_type", "both"}}});
    pipeline(both, 0, false);

    QStringList ids;
    for (const Sent& s : sent)
        ids << s.id;
    // Long enough after the last answer for a second one from the other instance.
    const QMap<QString, QList<QJsonObject>> answers = collectReplies(ids, 60000, 1500);
    for (const Sent& s : sent) {
        const QList<QJsonObject> got = answers.value(s.id);
        QStringList texts;
        for (const QJsonObject& o : got)
            texts << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        ASSERT_EQ(got.size(), 1) << s.id.toStdString() << ": " << texts.join(' ').toStdString();
        EXPECT_EQ(got[0].value("instance_id").toInt(), s.answering) << s.id.toStdString();
        EXPECT_EQ(got[0].value("msg_type").toString(), s.success ? "response" : "error")
            << s.id.toStdString() << ": " << QJsonDocument(got[0]).toJson(QJsonDocument::Compact).toStdString();
    }
    EXPECT_EQ(answers.value(sent.last().id).value(0).value("data").toString().toStdString(),
              servedBy(kOdd, 1).toStdString());

    EXPECT_EQ(stored(QStringLiteral("SELECT comment FROM stations WHERE bs_id=%1").arg(kStationId)).toStdString(), "p-9");
    EXPECT_EQ(stored(QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(kEven)).toStdString(), "e-9");
    EXPECT_EQ(stored(QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(kOdd)).toStdString(), "o-9");

    // A read of each instance's own part is answered by each, as its envelope tells.
    send({{"msg_type", "stats"}}, "each");
    QList<int> answering;
    for (const QJsonObject& r : collectReplies({"each"}, 30000, 1500).value("each"))
        answering << r.value("instance_id").toInt();
    std::sort(answering.begin(), answering.end());
    EXPECT_EQ(answering, (QList<int>{0, 1}));
}

// One client alternating its station writes between the two instances over HTTP, each write
// naming some of the station's fields, while the station's heartbeats reach both instances and
// each stores the station's status from its own copy: after every answer (and after each
// instance has committed what it held), the file holds the last answered value of every field.
TEST_F(Instances, AlternatingStationWritesOverHttpNeverUndoEachOther)
{
    start();
    QString comment = "ORIGINAL";
    QString address = "ORIGINAL";
    const quint32 ownDevice[] = {kEven, kOdd};
    // A write that the instance answers once committed, and with it everything it held.
    auto commitAt = [&](int instance, int round) {
        const auto [status, text] =
            http(instance, "POST", "/api/device?api_key=adm",
                 compact({QJsonObject{{"modem_id", qint64(ownDevice[instance])}, {"hw_type", QString("h-%1").arg(round)}}}));
        ASSERT_EQ(status, 200) << text.toStdString();
    };
    for (int round = 0; round < 40; ++round) {
        const int to = round % 2;
        publish(stationsim::jsonHeartbeat(kStationId, QDateTime::currentSecsSinceEpoch()));
        QJsonObject change{{"bs_id", qint64(kStationId)}};
        if (round % 3 != 2)
            change.insert("comment", comment = QString("c-%1").arg(round));
        if (round % 3 != 1)
            change.insert("address", address = QString("a-%1").arg(round));
        const auto [status, text] = http(to, "POST", "/api/bs?api_key=adm", compact({change}));
        ASSERT_EQ(status, 200) << "round " << round << ": " << text.toStdString();
        commitAt(1 - to, round);
        EXPECT_EQ(stored(QStringLiteral("SELECT comment, address FROM stations WHERE bs_id=%1").arg(kStationId))
                      .toStdString(),
                  (comment + "|" + address).toStdString())
            << "round " << round << ", written at instance " << to;
        // Each device is written by the one instance that holds it: never by the other's copy.
        EXPECT_EQ(stored(QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(ownDevice[1 - to]))
                      .toStdString(),
                  QString("h-%1").arg(round).toStdString())
            << "round " << round;
        if (round > 0)
            EXPECT_EQ(stored(QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(ownDevice[to]))
                          .toStdString(),
                      QString("h-%1").arg(round - 1).toStdString())
                << "round " << round;
    }
    // Whatever either instance still held of the station's statuses, committed.
    for (int instance : {0, 1})
        commitAt(instance, 40);
    EXPECT_EQ(stored(QStringLiteral("SELECT comment, address FROM stations WHERE bs_id=%1").arg(kStationId)).toStdString(),
              (comment + "|" + address).toStdString())
        << "at the end";
}

// A write of what both instances hold in their engines beside the file reaches the other
// instance's engine once it is answered: a station written at instance 1 is what instance 0
// publishes of it, and a key given a device of instance 1 by a "clients" write that instance 0
// answered sends that device downlinks at instance 1.
TEST_F(Instances, TheOtherInstanceTakesAStationOrClientRelationWrittenAtOne)
{
    start();
    const auto [written, text] = http(1, "POST", "/api/bs?api_key=adm",
                                      compact({QJsonObject{{"bs_id", qint64(kStationId)}, {"comment", "told"}}}));
    ASSERT_EQ(written, 200) << text.toStdString();
    ASSERT_TRUE(runs[0].waitForLog(QStringLiteral("1 station(s) changed by another instance, read again")))
        << runs[0].mainLog().toStdString();
    while (broker->get(publisherQueue)) {
    }
    ASSERT_EQ(http(0, "GET", QStringLiteral("/api/publishall?api_key=adm&bs_ids=%1").arg(kStationId)).first, 200);
    const std::optional<QJsonObject> published = nextPublication(QStringLiteral("bs.parameters"));
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->value("data").toArray().at(0).toObject().value("comment").toString().toStdString(), "told");

    const QString relationsTaken = QStringLiteral("VantriMan: Client-device relations updated");
    const int takenBefore = runs[1].countInLog(relationsTaken);
    send({{"msg_type", "clients"},
          {"api_key", "adm"},
          {"clients_devices",
           QJsonArray{QJsonObject{{"api_key", "u1"}, {"role", "user"}, {"dev_id", QJsonArray{qint64(kOdd)}}}}}},
         "relations");
    const QList<QJsonObject> answered = repliesTo("relations", 30000);
    ASSERT_EQ(answered.size(), 1);
    ASSERT_EQ(answered[0].value("msg_type").toString().toStdString(), "response");
    ASSERT_TRUE(testenv::waitUntil([&] { return runs[1].countInLog(relationsTaken) > takenBefore; }, 20000))
        << runs[1].mainLog().toStdString();
    const auto [status, body] =
        http(1, "GET", QStringLiteral("/api/dl?api_key=u1&modem_id=%1&payload=0102&status_id=related").arg(kOdd));
    EXPECT_EQ(status, 200) << body.toStdString();
    EXPECT_TRUE(body.contains("related")) << body.toStdString();
}
