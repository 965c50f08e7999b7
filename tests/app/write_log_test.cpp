// A write of many items is told once at the shipped INFORM level, in the running program: one
// main-log Info line names the request (its command and cmd_id), its client (by its stored id,
// never its key) and its items; a line for each device written is a Debug line, which the shipped
// level leaves out, and the radio-protocol log holds none. (Each device written was an Info line
// of the radio-protocol log.)
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "server_with_clients.h"

namespace {

constexpr quint32 kFirstDevice = 3000001;
constexpr int kDevices = 50;

class WriteLog : public ServerWithClients {};

} // namespace

TEST_F(WriteLog, AWriteOfManyDevicesIsOneInfoLineNamingItsRequestClientAndItems)
{
    ASSERT_NO_FATAL_FAILURE(startWith([](SqliteFile& db) {
        db.exec("INSERT INTO clients (id, apikey, role) VALUES (7, 'the-writers-key', 0)");
        db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                               "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < %1) "
                               "SELECT %2 + x, 4, '', 0, 0, 0, 2 FROM n")
                    .arg(kDevices - 1)
                    .arg(kFirstDevice));
    }));
    QJsonArray devices;
    for (int d = 0; d < kDevices; ++d)
        devices.append(QJsonObject{{"modem_id", qint64(kFirstDevice + quint32(d))}, {"dl_strength", 7}, {"hw_type", "m"}});
    QJsonObject request{{"msg_type", "device_write"},
                        {"data", QJsonObject{{"api_key", "the-writers-key"}, {"device_array", devices}}}};
    send(request, "many");
    const std::optional<QJsonObject> answer = reply("many");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->value("msg_type").toString(), "response");

    // An Info line carries no level name after its stamp.
    const QRegularExpression told(QStringLiteral(
        R"(\d\d:\d\d:\d\d,\d{3} : A write: device_write \(cmd_id "many"\) of client #7, 50 items, committed in \d+ ms)"));
    ASSERT_TRUE(testenv::waitUntil([&] { return told.match(run.mainLog()).hasMatch(); }, 20000))
        << run.mainLog().toStdString();
    EXPECT_EQ(run.mainLog().count("A write: "), 1);
    EXPECT_FALSE(run.mainLog().contains("the-writers-key")) << "a key is never logged";
    int perDevice = 0;
    for (const QString& line : run.mainLog().split('\n'))
        if (line.contains(QStringLiteral("(%1)").arg(kFirstDevice + 1))) {
            ++perDevice;
            EXPECT_TRUE(line.contains(" Debug ")) << "a device's own line is a Debug line: " << line.toStdString();
        }
    EXPECT_GE(perDevice, 1);
    EXPECT_EQ(run.protocolLog().count("Device configuration changed"), 0);
    EXPECT_EQ(run.protocolLog().count(QStringLiteral("(%1)").arg(kFirstDevice + 1)), 0);
}
