// Downlink ids in the running server: an id that is taken, stored or still queued in the
// engine, is refused to every client on both APIs, and the downlink that has it is neither
// changed nor joined by another; two requests with one new id at once, one of them gets it.
#include "server_with_clients.h"

#include <QUuid>

using namespace stationlink;

namespace {

constexpr quint32 kOfA = kKeyedModem;  // client A's device
constexpr quint32 kOfB = 0x00A1B2C5;   // client B's device

class DownlinkIds : public ServerWithClients {
protected:
    void SetUp() override
    {
        ServerWithClients::SetUp();
        // Keys of this run only.
        keyA = QStringLiteral("a%1").arg(QCoreApplication::applicationPid());
        keyB = QStringLiteral("b%1").arg(QCoreApplication::applicationPid());
    }

    // Both devices always listen and have been heard by the station, so a downlink leaves at once.
    void start()
    {
        startWith([this](SqliteFile& db) {
            storeDevices(db, {kOfA, kOfB}, {});
            db.exec("UPDATE radiomodems SET dl_mode=2");
            db.exec(QStringLiteral("INSERT INTO clients (id, apikey, role) VALUES (1, '%1', 1), (2, '%2', 1)")
                        .arg(keyA, keyB));
            db.exec(QStringLiteral("INSERT INTO client_devices (client_id, device_id) VALUES (1, %1), (2, %2)")
                        .arg(kOfA)
                        .arg(kOfB));
        });
        SqliteFile db(run.path("tarvex.db3"));
        for (quint32 modem : {kOfA, kOfB}) {
            publish(uplink(modem, &kKey, 1, false, plainFor(modem, 1)));
            ASSERT_TRUE(pollUntil([&] { return db.scalar(QStringLiteral("SELECT count(*) FROM messages WHERE type=3 "
                                                                        "AND modem_id=%1").arg(modem)) > 0; },
                                  20000))
                << run.mainLog().toStdString();
        }
    }

    QJsonObject dlOf(const QString& key, quint32 modem, const char* payload) const
    {
        return {{"api_key", key}, {"modem_id", qint64(modem)}, {"payload", payload}, {"f_ack", 0}};
    }
    static QJsonObject withField(QJsonObject o, const char* key, const QString& value)
    {
        o.insert(key, value);
        return o;
    }
    static QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

    // The stored row of a downlink: "modem|payload hex", empty when none.
    QString storedRow(SqliteFile& db, const QString& id)
    {
        const QStringList rows = db.rows(
            QStringLiteral("SELECT modem_id, hex(payload) FROM downlinks WHERE tag_id='%1'").arg(id));
        return rows.value(0);
    }

    // How often the engine queued a downlink with this id for a device (and so sent it).
    int queuedInEngine(const QString& id) const
    {
        return run.protocolLog().count(QStringLiteral("DL queued, dl_id = %1").arg(id));
    }

    QString keyA, keyB;
};

const QString kTaken = QStringLiteral("DL_APP message id already exists: %1");

} // namespace

TEST_F(DownlinkIds, ATakenIdIsRefusedToEveryClientOnBothApis)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));

    // A's downlink: its id is refused to B at once, while the engine may still hold it.
    const QJsonObject a = call({{"msg_type", "dl"}, {"data", dlOf(keyA, kOfA, "A1A2")}});
    const QString id = a.value("data").toObject().value("db_id").toString();
    ASSERT_EQ(id.size(), 36) << QJsonDocument(a).toJson().toStdString();
    const QJsonObject early =
        call({{"msg_type", "send_dl"}, {"data", withField(dlOf(keyB, kOfB, "B1"), "tag_id", id)}});
    EXPECT_EQ(early.value("msg_type").toString(), "error");
    EXPECT_EQ(early.value("data").toString(), kTaken.arg(id));

    // Once it is stored, the same on every road.
    ASSERT_TRUE(pollUntil([&] { return !storedRow(db, id).isEmpty(); }, 20000)) << run.mainLog().toStdString();
    const QString rowOfA = storedRow(db, id);
    EXPECT_EQ(rowOfA, QStringLiteral("%1|A1A2").arg(kOfA));
    struct Case {
        const char* name;
        const char* command;
        QJsonObject data;
        bool overHttp;
    } cases[] = {
        {"send_dl, tag_id, broker", "send_dl", withField(dlOf(keyB, kOfB, "B2"), "tag_id", id), false},
        {"send_dl, status_id, broker", "send_dl", withField(dlOf(keyB, kOfB, "B3"), "status_id", id), false},
        {"dl, status_id, broker", "dl", withField(dlOf(keyB, kOfB, "B4"), "status_id", id), false},
        {"send_dl, tag_id, HTTP", "send_dl", withField(dlOf(keyB, kOfB, "B5"), "tag_id", id), true},
        {"dl, status_id, HTTP", "dl", withField(dlOf(keyB, kOfB, "B6"), "status_id", id), true},
        {"the owner's own retry", "dl", withField(dlOf(keyA, kOfA, "A1A2"), "status_id", id), false},
    };
    for (const Case& c : cases) {
        if (c.overHttp) {
            const auto [status, body] = http("POST", QStringLiteral("/api/%1").arg(c.command), json(c.data));
            EXPECT_NE(status, 200) << c.name;
            EXPECT_TRUE(body.contains(kTaken.arg(id).toUtf8())) << c.name << ": " << body.toStdString();
        } else {
            const QJsonObject r = call({{"msg_type", c.command}, {"data", c.data}});
            EXPECT_EQ(r.value("msg_type").toString(), "error") << c.name;
            EXPECT_EQ(r.value("data").toString(), kTaken.arg(id)) << c.name;
        }
        EXPECT_EQ(storedRow(db, id), rowOfA) << c.name;
    }

    // A still reads its own downlink.
    const QJsonObject status = call({{"msg_type", "dl_message_status"}, {"data", QJsonObject{{"api_key", keyA}, {"tag_id", id}}}});
    EXPECT_EQ(status.value("data").toObject().value("modem_id").toVariant().toULongLong(), kOfA)
        << QJsonDocument(status).toJson().toStdString();

    // B's own new id goes through to the station; of the taken id, only A's downlink was
    // ever queued.
    const QJsonObject ok = call({{"msg_type", "send_dl"}, {"data", dlOf(keyB, kOfB, "B7")}});
    ASSERT_EQ(ok.value("msg_type").toString(), "response") << QJsonDocument(ok).toJson().toStdString();
    EXPECT_TRUE(waitStation([](const RawMessage& m) {
                    return m.routingKey == "station.77"
                        && decodeStationMessage(m.body).value("modem_id").toVariant().toULongLong() == kOfB;
                }).has_value());
    EXPECT_EQ(queuedInEngine(ok.value("data").toObject().value("tag_id").toString()), 1);
    EXPECT_EQ(queuedInEngine(id), 1) << run.protocolLog().toStdString();
}

TEST_F(DownlinkIds, OfTwoRequestsWithOneNewIdOneGetsIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    struct Case {
        const char* name;
        bool aOverHttp, bOverHttp;
    } cases[] = {{"both over the broker", false, false}, {"over HTTP and the broker", true, false}};
    for (const Case& c : cases) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject fromA = withField(dlOf(keyA, kOfA, "A9"), "status_id", id);
        const QJsonObject fromB = withField(dlOf(keyB, kOfB, "B9"), "tag_id", id);
        // Both leave before either answer is read.
        std::unique_ptr<QProcess> httpA;
        if (c.aOverHttp)
            httpA = startHttp("POST", "/api/dl", json(fromA));
        else
            send({{"msg_type", "dl"}, {"data", fromA}}, "a-" + id);
        send({{"msg_type", "send_dl"}, {"data", fromB}}, "b-" + id);

        bool aGotIt = false;
        if (httpA) {
            const auto [code, body] = httpResult(*httpA);
            aGotIt = code == 200;
            EXPECT_TRUE(aGotIt || body.contains(kTaken.arg(id).toUtf8())) << c.name << ": " << body.toStdString();
        } else {
            const std::optional<QJsonObject> r = reply("a-" + id);
            ASSERT_TRUE(r.has_value()) << c.name;
            aGotIt = r->value("msg_type").toString() == "response";
        }
        const std::optional<QJsonObject> rb = reply("b-" + id);
        ASSERT_TRUE(rb.has_value()) << c.name;
        const bool bGotIt = rb->value("msg_type").toString() == "response";
        EXPECT_NE(aGotIt, bGotIt) << c.name << ": exactly one gets the id";
        if (!bGotIt) {
            EXPECT_EQ(rb->value("data").toString(), kTaken.arg(id)) << c.name;
        }

        const QString winner = aGotIt ? QStringLiteral("%1|A9").arg(kOfA) : QStringLiteral("%1|B9").arg(kOfB);
        ASSERT_TRUE(pollUntil([&] { return !storedRow(db, id).isEmpty(); }, 20000)) << c.name;
        EXPECT_EQ(storedRow(db, id), winner) << c.name;
        EXPECT_EQ(queuedInEngine(id), 1) << c.name;
    }
}
