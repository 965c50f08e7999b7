// A device deleted on a client's command stays deleted in the running server: its next
// uplink is dropped like any unknown device's, and neither "device", "prot", "publishall"
// nor storage bring it back.
#include "server_with_clients.h"

using namespace stationlink;

namespace {

constexpr quint32 kDeleted = kKeyedModem;
constexpr quint32 kKept = 0x00A1B2C5;

class DeletedDevice : public ServerWithClients {
protected:
    void start()
    {
        startWith([](SqliteFile& db) {
            storeDevices(db, {kDeleted, kKept}, {});
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
        });
    }
    static qint64 storedMessagesOf(SqliteFile& db, quint32 modem)
    {
        return db.scalar(QStringLiteral("SELECT count(*) FROM messages WHERE modem_id=%1").arg(modem));
    }
    // The modem ids of a "device_parameters" publication.
    static QList<qint64> modemsIn(const QJsonObject& publication)
    {
        QList<qint64> ids;
        for (const QJsonValue& d : publication.value("data").toArray())
            ids << d.toObject().value("modem_id").toVariant().toLongLong();
        return ids;
    }
};

} // namespace

TEST_F(DeletedDevice, ItsNextUplinkIsDroppedAndNothingAnswersOrAnnouncesIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    publish(uplink(kDeleted, &kKey, 1, false, plainFor(kDeleted, 1)));
    ASSERT_TRUE(pollUntil([&] { return storedMessagesOf(db, kDeleted) > 0; }, 20000)) << run.mainLog().toStdString();
    ASSERT_FALSE(call({{"msg_type", "prot"}, {"api_key", "adm"}, {"dev_id", qint64(kDeleted)}})
                     .value("data").toObject().isEmpty())
        << "the engine answers for the device before the delete";

    const QJsonObject deleted =
        call({{"msg_type", "deletedevice"}, {"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kDeleted)}}});
    ASSERT_EQ(deleted.value("data").toObject(), (QJsonObject{{"result", true}})) << run.mainLog().toStdString();
    // Storage deletes what the engine has let go.
    ASSERT_TRUE(pollUntil([&] { return db.scalar(QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1")
                                                     .arg(kDeleted)) == 0; },
                          20000));
    const qint64 messagesBefore = storedMessagesOf(db, kDeleted);

    publish(uplink(kDeleted, &kKey, 2, false, plainFor(kDeleted, 2)));
    const QString dropLine = QStringLiteral("Uplink dropped, id: %1 bs: %2: No modem in DB")
                                 .arg(QString::number(kDeleted, 16).toUpper())
                                 .arg(kStation);
    EXPECT_TRUE(run.waitForLog(dropLine)) << run.mainLog().toStdString();

    // "device": storage holds no such device.
    const QJsonObject device =
        call({{"msg_type", "device"}, {"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kDeleted)}}});
    EXPECT_EQ(device.value("msg_type").toString(), "response");
    EXPECT_EQ(device.value("data").toArray(), QJsonArray()) << QJsonDocument(device).toJson().toStdString();

    // "prot": storage holds no such device, and says so at once (over HTTP 404), not the time-out
    // of an engine that does not answer.
    const QJsonObject prot = call({{"msg_type", "prot"}, {"api_key", "adm"}, {"dev_id", qint64(kDeleted)}}, 60000);
    EXPECT_EQ(prot.value("msg_type").toString(), "error") << QJsonDocument(prot).toJson().toStdString();
    const std::string notStored = QStringLiteral("no dev in db %1").arg(kDeleted).toStdString();
    EXPECT_EQ(prot.value("data").toString().toStdString(), notStored);
    const auto [status, body] = http("GET", QStringLiteral("/api/prot?api_key=adm&dev_id=%1").arg(kDeleted));
    EXPECT_EQ(status, 404) << body.toStdString();
    EXPECT_EQ(body.toStdString(), notStored);

    // "publishall": only the device that is left is counted and announced.
    const QJsonObject all = call({{"msg_type", "publishall"}, {"api_key", "adm"}});
    EXPECT_TRUE(all.value("data").toObject().value("message").toString().startsWith("Publish all devices(1)/1"))
        << QJsonDocument(all).toJson().toStdString();
    const std::optional<QJsonObject> announced = nextPublication(QStringLiteral("device.parameters"));
    ASSERT_TRUE(announced.has_value()) << run.mainLog().toStdString();
    EXPECT_EQ(modemsIn(*announced), (QList<qint64>{kKept}));

    // Storage: no device row came back, and the dropped uplink was not stored.
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1").arg(kDeleted)), 0);
    EXPECT_EQ(storedMessagesOf(db, kDeleted), messagesBefore);
}
