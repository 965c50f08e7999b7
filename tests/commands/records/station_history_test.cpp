// "sthistory" and "ststats" over the real storage plugin: the scope, the window at its
// bounds, the limit, the period, the optional keys of a history row and the instance rule.
#include <QJsonObject>
#include <limits>

#include "as_listed.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"
#include "pooled_connection.h"
#include "record_command_fixture.h"
#include "station_history_api_handler.h"
#include "station_stats_api_handler.h"

using namespace recordcmd;

namespace {

// Positive arguments lie in the past: at(100) is 1699999900. The expected texts subtract the same
// number from kNowSecs, so a row and its reply agree.
QDateTime at(qint64 secondsBeforeNow)
{
    return QDateTime::fromSecsSinceEpoch(kNowSecs - secondsBeforeNow, Qt::UTC);
}

// Ids 1 to 3 are the ones start() links to user-a and user-b; the other fields keep their
// defaults, as these tests look at history rows and not at the stations.
std::list<bs_model> stations()
{
    std::list<bs_model> out;
    for (quint32 id : {1u, 2u, 3u}) {
        bs_model s;
        s.bs_id = id;
        out.push_back(s);
    }
    return out;
}

// h1 (station 1, 100 s ago): SIM data and a southern-western position; h2 (station 2, 200 s
// ago): no SIM, no position, unknown temperatures; h3 (station 3, 300 s ago): a position
// just south of the equator and west of Greenwich.
std::list<bs_model> historyRows()
{
    bs_model h1;
    h1.bs_id = 1;
    h1.last_hb_time = at(100);
    h1.temperature = 31;
    h1.fpga_temperature = 45;
    h1.bs_state = 3;
    h1.noise = -118;
    h1.dl_status = 1;
    h1.dl_busyness = 7;
    h1.dl_aver_busyness = 4;
    h1.max_power = 27;
    h1.max_duty_cycle = 10;
    h1.lbt = true;
    h1.sim_number = "+100200";
    h1.gsm_balance = 12.5f;
    h1.gsm_rssi = -71.0f;
    h1.latitude = -33.5;
    h1.longitude = -70.25;
    h1.gps_lasttime = at(1000);

    bs_model h2;
    h2.bs_id = 2;
    h2.last_hb_time = at(200);
    h2.noise = -100;
    h2.gps_lasttime = QDateTime();

    // Copying h2 keeps noise -100, the unset temperatures and the missing SIM data, so h3 differs
    // in station, time and position.
    bs_model h3 = h2;
    h3.bs_id = 3;
    h3.last_hb_time = at(300);
    h3.latitude = -0.25;
    h3.longitude = -0.5;
    h3.gps_lasttime = at(2000);
    return {h1, h2, h3};
}

// Compact text with its keys in alphabetical order, since a reply is compared as one string. Each
// arg call fills the lowest marker left: first gps_lasttime with 1699999000, then last_hb_time
// with 1699999900. The keys balance and rssi carry gsm_balance and gsm_rssi.
QString h1()
{
    return QStringLiteral(R"({"balance":12.5,"bs_id":1,"bs_state":3,"dl_aver_busyness":4,"dl_busyness":7,)"
                          R"("dl_status":1,"fpga_temperature":45,"gps_lasttime":%1,"last_hb_time":%2,)"
                          R"("latitude":-33.5,"lbt":1,"longitude":-70.25,"max_duty_cycle":10,"max_power":27,)"
                          R"("noise":-118,"rssi":-71,"sim_number":"+100200","temperature":31})")
        .arg(kNowSecs - 1000)
        .arg(kNowSecs - 100);
}

// The keys balance, rssi, sim_number, latitude, longitude and gps_lasttime are absent, not null.
// The -1000 temperatures and dl_status 2 belong to fields that historyRows() leaves unset.
QString h2()
{
    return QStringLiteral(R"({"bs_id":2,"bs_state":0,"dl_aver_busyness":0,"dl_busyness":0,"dl_status":2,)"
                          R"("fpga_temperature":-1000,"last_hb_time":%1,"lbt":0,"max_duty_cycle":0,"max_power":0,)"
                          R"("noise":-100,"temperature":-1000})")
        .arg(kNowSecs - 200);
}

// Position and gps_lasttime are back while the three SIM keys stay absent: the two groups are left
// out independently.
QString h3()
{
    return QStringLiteral(R"({"bs_id":3,"bs_state":0,"dl_aver_busyness":0,"dl_busyness":0,"dl_status":2,)"
                          R"("fpga_temperature":-1000,"gps_lasttime":%1,"last_hb_time":%2,"latitude":-0.25,"lbt":0,)"
                          R"("longitude":-0.5,"max_duty_cycle":0,"max_power":0,"noise":-100,"temperature":-1000})")
        .arg(kNowSecs - 2000)
        .arg(kNowSecs - 300);
}

// The measurements are the same in each record, so station, time and period tell the rows of a
// reply apart.
bs_stats record(quint32 bs, qint64 before, qint32 period)
{
    bs_stats s;
    s.ts = at(before);
    s.bs_id = bs;
    s.period = period;
    s.ul_total = -1;  // 4294967295 as the station reported it
    s.ul_modems_total = 12;
    s.ul_aver_rssi = -110;
    s.aver_noise = -120;
    s.dl_total = 5;
    s.dl_modems_total = 2;
    s.dl_aver_power = 20;
    s.dl_busyness = 0.25f;
    return s;
}

// Expected text for record() with the same arguments. The markers are filled in the order station,
// period, time. The -1 stored in ul_total is expected as the same 32 bits read unsigned,
// 4294967295.
QString stat(quint32 bs, qint64 before, qint32 period)
{
    return QStringLiteral(R"({"aver_noise":-120,"bs_id":%1,"dl_aver_power":20,"dl_busyness":0.25,"dl_modems_total":2,)"
                          R"("dl_total":5,"period":%2,"ts":%3,"ul_aver_rssi":-110,"ul_modems_total":12,)"
                          R"("ul_total":4294967295})")
        .arg(bs)
        .arg(period)
        .arg(kNowSecs - before);
}

QString array(const QStringList& rows)
{
    return QStringLiteral("[") + rows.join(',') + QStringLiteral("]");
}

} // namespace

class StationHistory : public RecordCommandTest {
protected:
    void startWithRows(int instances = 1, int instance = 0)
    {
        Setup s;
        s.stations = stations();
        s.instances = instances;
        s.instance = instance;
        start(s);
        auto history = storage->CreateStationHistoryRepository(kAdminScope);
        for (const bs_model& row : historyRows())
            history->AddHistory(row);
        // Added out of time order (60, 3600, 120 and 90 s ago), so a newest-first reply has to
        // come from sorting and not from the order of insertion.
        storage->CreateStationStatsRepository(kAdminScope)
            ->AddStats({record(1, 60, 60), record(1, 3600, 3600), record(3, 120, 60), record(2, 90, 60)});
    }
    // Each call builds its own handler inside the function given to run(), so no handler state
    // passes from one table row to the next.
    QString history(const QString& data)
    {
        return run([&] {
            StationHistoryApiHandler h(std::make_shared<pooled_connection>(), shard);
            return testcmd::run_as_listed(h, command("sthistory", data));
        });
    }
    QString stats(const QString& data)
    {
        return run([&] {
            StationStatsApiHandler h(std::make_shared<pooled_connection>(), shard);
            return testcmd::run_as_listed(h, command("ststats", data));
        });
    }
};

// A limit of 0 returns nothing here, while -1 falls back to the cap. A timeto of -1 is read as
// unsigned 32 bits, 4294967295, which lies after kNowSecs and so cuts nothing off. Ids may mix
// numbers and texts, and ids outside the key's scope drop out without an error.
TEST_F(StationHistory, HistoryRows)
{
    startWithRows();
    // The exact time of h1. A window from t1 to t1 keeps h1, one starting at 1699999901 loses it,
    // and one ending at 1699999899 leaves h2 and h3.
    const qint64 t1 = kNowSecs - 100;
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } table[] = {
        {"administrator: every station, newest first", R"({"api_key":"adm-key"})", array({h1(), h2(), h3()})},
        {"user: its stations", R"({"api_key":"user-a"})", array({h1(), h2()})},
        {"other user", R"({"api_key":"user-b"})", array({h3()})},
        {"stations outside the scope only", R"({"api_key":"user-a","bs_ids":[3]})", "[]"},
        {"stations", R"({"api_key":"adm-key","bs_ids":[3,"2"]})", array({h2(), h3()})},
        {"window bounds are inclusive", QStringLiteral(R"({"api_key":"adm-key","timefrom":%1,"timeto":%1})").arg(t1),
         array({h1()})},
        {"window just after", QStringLiteral(R"({"api_key":"adm-key","timefrom":%1})").arg(t1 + 1), "[]"},
        {"window just before", QStringLiteral(R"({"api_key":"adm-key","timeto":%1})").arg(t1 - 1),
         array({h2(), h3()})},
        {"from after to", QStringLiteral(R"({"api_key":"adm-key","timefrom":%1,"timeto":%2})").arg(t1).arg(t1 - 300),
         "[]"},
        {"timeto as text is refused", R"({"api_key":"adm-key","timeto":"1"})", "error: \"timeto\" must be a whole number from -2147483648 to 4294967295"},
        {"negative timeto lies far in the future", R"({"api_key":"adm-key","timeto":-1})", array({h1(), h2(), h3()})},
        {"limit", R"({"api_key":"adm-key","limit":2})", array({h1(), h2()})},
        {"limit 0", R"({"api_key":"adm-key","limit":0})", "[]"},
        {"limit -1: the cap", R"({"api_key":"adm-key","limit":-1})", array({h1(), h2(), h3()})},
        {"unknown key", R"({"api_key":"nobody"})", "error: no api key(s) in db nobody"},
        {"empty key", R"({"api_key":""})", "error: no api key(s) in db "},
    };
    for (const Row& r : table)
        EXPECT_EQ(history(r.data), r.reply) << r.name;
}

// The period is filtered before the limit cuts: with period 3600 and limit 1, cutting first would
// keep station 1's 60-second record, which the period would then drop, leaving nothing. The window
// from 120 to 90 s ago includes both bounds, so stations 3 and 2 stay and the record of 60 s ago
// falls out.
TEST_F(StationHistory, StatisticsRecords)
{
    startWithRows();
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } table[] = {
        {"administrator: every record, newest first", R"({"api_key":"adm-key"})",
         array({stat(1, 60, 60), stat(2, 90, 60), stat(3, 120, 60), stat(1, 3600, 3600)})},
        {"user", R"({"api_key":"user-a"})", array({stat(1, 60, 60), stat(2, 90, 60), stat(1, 3600, 3600)})},
        {"period", R"({"api_key":"adm-key","period":3600})", array({stat(1, 3600, 3600)})},
        {"period 0: all", R"({"api_key":"user-b","period":0})", array({stat(3, 120, 60)})},
        {"period applies before the limit", R"({"api_key":"adm-key","period":3600,"limit":1})",
         array({stat(1, 3600, 3600)})},
        {"window bounds", QStringLiteral(R"({"api_key":"adm-key","timefrom":%1,"timeto":%2})")
                              .arg(kNowSecs - 120)
                              .arg(kNowSecs - 90),
         array({stat(2, 90, 60), stat(3, 120, 60)})},
        {"limit", R"({"api_key":"adm-key","limit":1})", array({stat(1, 60, 60)})},
        {"limit 5000000: the cap", R"({"api_key":"adm-key","limit":5000000,"bs_ids":[3]})", array({stat(3, 120, 60)})},
        {"unknown key", R"({"api_key":"nobody"})", "error: no api key(s) in db nobody"},
    };
    for (const Row& r : table)
        EXPECT_EQ(stats(r.data), r.reply) << r.name;
}

TEST_F(StationHistory, OnlyInstanceZeroAnswers)
{
    // Instance 1 of 2. The reply is an empty text rather than [] or an error, even for an unknown
    // key, which a single instance answers with an error.
    startWithRows(2, 1);
    EXPECT_EQ(history(R"({"api_key":"adm-key"})"), QString(""));
    EXPECT_EQ(history(R"({})"), QString("")) << "not even the key is looked up";
    EXPECT_EQ(stats(R"({"api_key":"nobody"})"), QString(""));
}

TEST_F(StationHistory, InstanceZeroOfTwoAnswers)
{
    // The same two instances seen from number 0: the silence depends on the instance number, not
    // on there being two.
    startWithRows(2, 0);
    EXPECT_EQ(history(R"({"api_key":"user-b"})"), array({h3()}));
}
