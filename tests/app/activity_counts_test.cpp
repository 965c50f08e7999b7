// The activity counts of "stats" after a restart: before the server hears a device, its
// stored last uplink counts, so a server restarted on a file of devices heard lately answers
// their numbers on both roads, not 0.
#include "server_with_clients.h"

#include <QDateTime>
#include <QJsonDocument>

using namespace stationlink;

namespace {

class ActivityCounts : public ServerWithClients {};

} // namespace

TEST_F(ActivityCounts, StatsCountTheDevicesHeardLatelyAsStoredAfterARestart)
{
    const struct {
        const char* name;
        QList<quint32> ids;
        const char* last_uplink; // seconds before the start, as SQL, or NULL
    } stored[] = {
        {"heard 10 minutes ago", {0x00C10001, 0x00C10002, 0x00C10003, 0x00C10004, 0x00C10005, 0x00C10006, 0x00C10007},
         "600"},
        {"heard two hours ago", {0x00C20001, 0x00C20002, 0x00C20003}, "7200"},
        {"heard two days ago", {0x00C30001, 0x00C30002}, "172800"},
        {"never heard", {0x00C40001}, nullptr},
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    ASSERT_NO_FATAL_FAILURE(startWith([&](SqliteFile& db) {
        for (const auto& group : stored) {
            storeDevices(db, group.ids, {});
            for (quint32 id : group.ids)
                db.exec(QStringLiteral("UPDATE radiomodems SET ul_lasttime=%1 WHERE id=%2")
                            .arg(group.last_uplink ? QStringLiteral("%1 - %2").arg(now).arg(group.last_uplink)
                                                   : QStringLiteral("NULL"))
                            .arg(id));
        }
    }));

    const QJsonObject broker_stats = call({{"msg_type", "stats"}}).value("data").toObject();
    const auto [status, body] = http("GET", "/api/stats");
    ASSERT_EQ(status, 200) << body.toStdString();
    const QJsonObject http_stats = QJsonDocument::fromJson(body).object();
    for (const auto& [road, stats] : {std::pair{"broker", broker_stats}, std::pair{"HTTP", http_stats}}) {
        SCOPED_TRACE(road);
        EXPECT_EQ(stats.value("modemsLastHour").toInt(-1), 7) << QJsonDocument(stats).toJson().toStdString();
        EXPECT_EQ(stats.value("modemsLast24Hour").toInt(-1), 10) << QJsonDocument(stats).toJson().toStdString();
    }
}
