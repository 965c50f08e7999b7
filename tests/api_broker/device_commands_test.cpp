// "device", "device_write", "deletedevice" and "devsnr" over the broker with real storage:
// replies and error envelopes, and what the writes do to the engine, storage and the device
// publisher.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "api_broker_fixture.h"
#include "clock.h"
#include "dbman.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "json_man.h"
#include "iultr_repository.h"
#include "test_env.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

// The test's own scope for filling and reading storage. Requests are judged by the keys that
// addClient registers, not by this one, so a check made through it sees a row whatever the client
// under test may reach.
const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};

// Devices built here differ in modem_id alone, so an expectation that finds the right id has found
// the right device. The base frequencies matter to the write test, which has to send a value other
// than 869100000 to see a change.
vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("meter");
    d.protocol = QStringLiteral("water");
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869100000;
    d.no_key = true;
    return d;
}

class DeviceCommands : public ApiBrokerFixture {
protected:
    // Devices 10, 11, 12; "user-key" sees 10 and 11.
    void startWith(const Options& options = Options())
    {
        // Storage has to be prepared before the repository below can be created, and devices and
        // keys are in it before start() brings the connection up.
        prepare(options);
        auto devices = database().CreateDevRepository(kAdminScope);
        for (quint32 id : {10u, 11u, 12u})
            devices->CreateDevice(device(id));
        addClient("admin-key", client_model::admin);
        addClient("user-key", client_model::user, {10, 11});
        start(options);
        // Wired as in the server: the engine has storage delete what it drops.
        QObject::connect(&engine(), &VantriMan::db_delete_devices, storagePtr().get(), &DBMan::delete_devices);
    }
    // An error reply carries a text in "data", and toObject() turns a text into an empty object,
    // so an error cannot pass for a non-empty expected result such as {"result":true}.
    QJsonObject data(const QJsonObject& reply) { return reply.value("data").toObject(); }
    // Asks storage directly and not the engine, so a test can tell a device dropped from the
    // engine alone from one that is gone from both.
    bool stored(int id) { return database().CreateDevRepository(kAdminScope)->IsDeviceExists(id); }
};

} // namespace

TEST_F(DeviceCommands, ListCountAndErrors)
{
    startWith();
    struct Case {
        const char* name;
        QJsonObject request;
        QString type;
        QString data;  // compact JSON of "data"
    } cases[] = {
        {"ids", {{"api_key", "admin-key"}, {"list", "true"}}, "response", R"({"modems":3,"x_ids":[10,11,12]})"},
        {"count of a user", {{"api_key", "user-key"}, {"total", "true"}}, "response", R"({"modems":2})"},
        {"page", {{"data", QJsonObject{{"api_key", "user-key"}, {"list", "true"}, {"limit", 1}, {"offset", 1}}}},
         "response", R"({"modems":1,"x_ids":[11]})"},
        {"unknown key", {{"api_key", "nobody"}, {"list", "true"}}, "error", R"("no api key(s) in db nobody")"},
    };
    for (const Case& c : cases) {
        QJsonObject request = c.request;
        request.insert("msg_type", "device");
        request.insert("cmd_id", "7");
        const QJsonObject reply = call(request);
        EXPECT_EQ(reply.value("msg_type").toString(), c.type) << c.name;
        EXPECT_EQ(reply.value("cmd_id").toString(), QString("7")) << c.name;
        const QJsonValue d = reply.value("data");
        // QJsonDocument holds an object or an array at its top, not a bare text, so an error text
        // gets its quotes by hand to be comparable with the same column.
        const QString got = d.isString() ? QString("\"%1\"").arg(d.toString())
                                         : QString::fromUtf8(QJsonDocument(d.toObject()).toJson(QJsonDocument::Compact));
        EXPECT_EQ(got, c.data) << c.name;
    }
    // With neither "list" nor "total" the reply's "data" is an array of whole device objects,
    // still limited to the key's devices: 10 and 11, and not 12.
    const QJsonObject objects = call({{"msg_type", "device"}, {"api_key", "user-key"}});
    ASSERT_TRUE(objects.value("data").isArray());
    EXPECT_EQ(objects.value("data").toArray().size(), 2);
    EXPECT_EQ(objects.value("data").toArray().at(0).toObject().value("modem_id").toInt(), 10);
}

// The page of device objects is written without the document model; what goes out is still
// Qt's compact text of the same reply, byte for byte.
TEST_F(DeviceCommands, ThePageOfDeviceObjectsIsQtsCompactText)
{
    startWith();
    // Published by hand because call() hands back a parsed object, in which the exact bytes are
    // lost; the routing key for the reply must therefore be set here as "sender".
    publish(QJsonObject{{"msg_type", "device"}, {"api_key", "admin-key"}, {"cmd_id", "7"}, {"sender", replyKey}});
    const std::optional<QByteArray> bytes = nextReplyBytes();
    ASSERT_TRUE(bytes);
    const QJsonDocument read = QJsonDocument::fromJson(*bytes);
    // Parsing and writing again sorts the keys and normalises blanks, numbers and escapes, so a
    // reply that differs from Qt's writing in one of these fails here even when its meaning is the
    // same.
    EXPECT_EQ(*bytes, read.toJson(QJsonDocument::Compact));
    QJsonArray expected;
    // One query per id fixes the expected order as 10, 11, 12 without leaning on the order in
    // which a query for several devices returns them.
    for (quint32 id : {10u, 11u, 12u})
        expected.append(JSONMan::toJson<vantri_dev_model>(
            database().CreateDevRepository(kAdminScope)->GetDevices({int(id)}, {}, {}, {}, {}, {}, 0, 0, 0, 0, 0,
                                                                    nullptr, nullptr, nullptr).front()));
    EXPECT_EQ(read.object().value("data").toArray(), expected);
}

TEST_F(DeviceCommands, WriteReachesEngineStorageAndPublisher)
{
    Options o;
    o.device_publisher = true;
    startWith(o);
    const QJsonObject reply = call({{"msg_type", "device_write"},
                                    {"api_key", "user-key"},
                                    {"device_array", QJsonArray{QJsonObject{{"modem_id", 11}, {"dl_mode", "DRX"},
                                                                            {"dl_base_freq", 869300000}}}}});
    EXPECT_EQ(data(reply), (QJsonObject{{"result", true}}));

    const std::optional<QJsonObject> published = nextPublication();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->value("msg_type").toString(), "device_parameters");
    const QJsonObject params = published->value("data").toArray().at(0).toObject();
    EXPECT_EQ(params.value("modem_id").toInt(), 11);
    EXPECT_EQ(params.value("dl_mode").toString(), "DRX");
    EXPECT_EQ(params.value("dl_base_freq").toInt(), 869300000);

    // The reply may arrive before the engine has taken the change, hence the wait. The device
    // starts with 869100000, so the condition cannot hold before the write gets there.
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findDevice(11)->model().dl_base_freq == 869300000; }));
    EXPECT_EQ(engine().findDevice(11)->protocol().model()->dl_mode, vantri_mode_t::DRX)
        << "the engine's protocol downlinks in the new mode";

    // Device 12 exists in storage, so this refusal comes from the key's device list and not from
    // an unknown id.
    const QJsonObject refused = call({{"msg_type", "device_write"},
                                      {"api_key", "user-key"},
                                      {"device_array", QJsonArray{QJsonObject{{"modem_id", 12}, {"hw_type", "x"}}}}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("data").toString(), "Not authorized: device 12") << "the refusal names the device";
    EXPECT_FALSE(nextPublication(300)) << "nothing of a refused write is published";
}

TEST_F(DeviceCommands, DeleteRemovesFromEngineAndStorage)
{
    Options o;
    // The permission is a setting and has to be in the options before startWith() passes them to
    // prepare(). The test after this one leaves it out and gets the delete refused.
    o.settings.insert("DBMAN/DEVICES_DEL_GRANTED", "true");
    startWith(o);
    const QJsonObject refused =
        call({{"msg_type", "deletedevice"}, {"api_key", "user-key"}, {"dev_ids", QJsonArray{10, 12}}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("data").toString(), "Not authorized: device 12")
        << "device 12 is not the user's: the whole request is refused";
    const QJsonObject reply = call({{"msg_type", "deletedevice"}, {"api_key", "user-key"}, {"dev_ids", 10}});
    EXPECT_EQ(data(reply), (QJsonObject{{"result", true}})) << "one id is a list of that one";
    // The engine drops the device and its signal, connected in startWith(), makes storage delete
    // the row. The two happen one after the other, so both are polled together.
    ASSERT_TRUE(testenv::waitUntil([&] { return !engine().findDevice(10) && !stored(10); }));
    EXPECT_TRUE(engine().findDevice(12));
    EXPECT_TRUE(stored(12));
}

TEST_F(DeviceCommands, DeleteWithoutPermissionIsRefused)
{
    startWith();
    // An admin key is used so that the refusal can only come from the missing setting, not from
    // the key's reach.
    const QJsonObject reply = call({{"msg_type", "deletedevice"}, {"api_key", "admin-key"}, {"dev_ids", QJsonArray{10}}});
    EXPECT_EQ(reply.value("msg_type").toString(), "error");
    EXPECT_EQ(reply.value("data").toString(), "Device delete denied!");
    EXPECT_TRUE(stored(10));
}

TEST_F(DeviceCommands, SignalOfTheLastDay)
{
    startWith();
    EXPECT_EQ(data(call({{"msg_type", "devsnr"}, {"api_key", "user-key"}})), QJsonObject()) << "nothing heard";
    ultr_model m;
    m.modem_id = 10;
    m.station_id = 7;
    m.payload = QByteArray("\x01\x02", 2);
    // Taken from the program's own clock and set 60 seconds back, which places the message inside
    // the period the summary covers.
    m.time_detected = m.time_saved = tarvex::Clock::now().addSecs(-60);
    m.phy = UL_DBPSK_3200_PROT_D;
    m.snr = 2;
    m.rssi = -110;
    m.type = EntryType::UL_Uniq;
    database().CreateUltrRepository(kAdminScope)->AddMessage(m);
    const QJsonObject summary = data(call({{"msg_type", "devsnr"}, {"api_key", "user-key"}, {"dev_ids", QJsonArray{10}}}));
    EXPECT_EQ(summary.value("total").toInt(), 1);
    // With a single message the averages are that message's own values. "aver_nsnr" is a derived
    // figure and not the raw snr of 2, so it is compared with a tolerance, while the rssi of -110
    // comes back exactly.
    EXPECT_NEAR(summary.value("aver_nsnr").toDouble(), 20.06, 0.01);
    EXPECT_EQ(summary.value("aver_rssi").toDouble(), -110.0);
}
