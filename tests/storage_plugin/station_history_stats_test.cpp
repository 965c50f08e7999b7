// Station history and station statistics on a real file: appended rows read back, the
// scoped window reads (bounds included, newest first, limits), and the retention deletes at
// their bounds on a fixed clock.
#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"
#include "plugin_fixture.h"

namespace {

const qint64 now_s = 1700000000;

// UTC keeps the comparisons independent of the time zone of the machine.
QDateTime at(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
}

// The integer readings all differ, so two columns swapped on the way in or out show up. The
// fractions are exact in binary.
bs_model heartbeat(quint32 id, qint64 time)
{
    bs_model bs;
    bs.bs_id = id;
    bs.last_hb_time = at(time);
    bs.temperature = 30;
    bs.fpga_temperature = 45;
    bs.bs_state = 2;
    bs.noise = -128;
    bs.dl_status = 1;
    bs.dl_busyness = 15;
    bs.dl_aver_busyness = 11;
    bs.max_power = 27;
    bs.max_duty_cycle = 10;
    bs.lbt = true;
    // A time of its own, so it can't be mistaken for the heartbeat time. For a heartbeat at 100 it
    // becomes 0, which reads back as no fix; tests that use such times compare only last_hb_time.
    bs.gps_lasttime = at(time - 100);
    bs.latitude = 55.5;
    bs.longitude = 37.25;
    bs.sim_number = QStringLiteral("+10000000");
    bs.gsm_balance = 12.75f;
    bs.gsm_rssi = -71.5f;
    return bs;
}

// Most tests keep the default period of 3600; a different one lets a test filter records by
// period.
bs_stats record(quint32 id, qint64 time, qint32 period = 3600)
{
    bs_stats s;
    s.bs_id = id;
    s.ts = at(time);
    s.period = period;
    s.ul_total = 1000;
    s.ul_modems_total = 40;
    s.ul_aver_rssi = -110;
    s.aver_noise = -130;
    s.dl_total = 30;
    s.dl_modems_total = 7;
    s.dl_aver_power = 25;
    s.dl_busyness = 37.9f;
    return s;
}

// The shared repositories have the admin scope and see all stations; a test of a narrower scope
// creates its own from the same storage.
class StationHistoryAndStats : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        history = storage->CreateStationHistoryRepository(admin());
        stats = storage->CreateStationStatsRepository(admin());
    }
    // A failure here ends this helper, not the calling test.
    void exec(const QString& sql) { ASSERT_TRUE(storage->connection()->exec(sql)) << sql.toStdString(); }
    // Station 2 exists but stays unlinked, so a read that ignores the user's scope would return
    // its rows as well.
    void link_user_5_to_station_1()
    {
        exec("INSERT INTO stations (bs_id) VALUES (1), (2)");
        exec("INSERT INTO clients (id, apikey, role) VALUES (5, 'k5', 1)");
        exec("INSERT INTO client_stations (client_id, station_id) VALUES (5, 1)");
    }
    // The order of the rows is kept, so comparing the result checks the sorting as well as the
    // selection.
    static std::vector<qint64> times(const std::vector<bs_history>& rows)
    {
        std::vector<qint64> out;
        for (const auto& r : rows)
            out.push_back(r.last_hb_time.toSecsSinceEpoch());
        return out;
    }
    static std::vector<qint64> times(const std::vector<bs_stats>& rows)
    {
        std::vector<qint64> out;
        for (const auto& r : rows)
            out.push_back(r.ts.toSecsSinceEpoch());
        return out;
    }

    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IStationHistoryRepository> history;
    std::shared_ptr<IStationStatsRepository> stats;
};

} // namespace

TEST_F(StationHistoryAndStats, HistoryRowReadsBack)
{
    // The id is above 2147483647, the largest signed 32-bit value; read back as signed it would
    // turn into -294967296.
    history->AddHistory(heartbeat(4000000000u, now_s));
    // An empty id list means no station filter, and the upper bound equals the row's own time,
    // which the window includes.
    const auto rows = history->GetHistory({}, at(0), at(now_s), 10);
    ASSERT_EQ(rows.size(), 1u);
    const bs_history& h = rows[0];
    EXPECT_EQ(h.bs_id, 4000000000u);
    EXPECT_EQ(h.last_hb_time.toSecsSinceEpoch(), now_s);
    EXPECT_EQ(h.temperature, 30);
    EXPECT_EQ(h.fpga_temperature, 45);
    EXPECT_EQ(h.bs_state, 2);
    EXPECT_EQ(h.noise, -128);
    EXPECT_EQ(h.dl_status, 1);
    EXPECT_EQ(h.dl_busyness, 15);
    EXPECT_EQ(h.dl_aver_busyness, 11);
    EXPECT_EQ(h.max_power, 27);
    EXPECT_EQ(h.max_duty_cycle, 10);
    EXPECT_TRUE(h.lbt);
    EXPECT_EQ(h.gps_lasttime.toSecsSinceEpoch(), now_s - 100);
    EXPECT_DOUBLE_EQ(h.latitude, 55.5);
    EXPECT_DOUBLE_EQ(h.longitude, 37.25);
    EXPECT_EQ(h.sim_number, "+10000000");
    // The SIM's balance and level keep their fractions.
    EXPECT_FLOAT_EQ(h.balance, 12.75f);
    EXPECT_FLOAT_EQ(h.rssi, -71.5f);
}

// Each case stores a complete row and then changes one column by SQL, so the position or balance
// is still in the file and its absence from the result is the reader's doing.
TEST_F(StationHistoryAndStats, HistoryPositionAndSimCountOnlyWithTheirKeys)
{
    struct Case {
        const char* name;
        const char* update;
        std::function<void(const bs_history&)> check;
    };
    const Case cases[] = {
        {"invalid fix time stored as -1 keeps the position", "gps_lasttime=-1",
         [](const bs_history& h) {
             // The stored -1 is read as an unsigned 32-bit count: 4294967295 seconds after 1970 is
             // this moment. It isn't 0, so the position is kept.
             EXPECT_EQ(h.gps_lasttime, QDateTime::fromString("2106-02-07T06:28:15Z", Qt::ISODate));
             EXPECT_DOUBLE_EQ(h.latitude, 55.5);
         }},
        {"fix time 0: no position", "gps_lasttime=0",
         [](const bs_history& h) {
             EXPECT_FALSE(h.gps_lasttime.isValid());
             EXPECT_DOUBLE_EQ(h.latitude, 0.0);
             EXPECT_DOUBLE_EQ(h.longitude, 0.0);
         }},
        {"fix time NULL: no position", "gps_lasttime=NULL",
         [](const bs_history& h) { EXPECT_FALSE(h.gps_lasttime.isValid()); EXPECT_DOUBLE_EQ(h.latitude, 0.0); }},
        {"empty SIM number: no balance", "sim_number=''",
         [](const bs_history& h) { EXPECT_FLOAT_EQ(h.balance, 0.0f); EXPECT_FLOAT_EQ(h.rssi, 0.0f); }},
        {"NULL SIM number: no balance", "sim_number=NULL",
         [](const bs_history& h) { EXPECT_TRUE(h.sim_number.isEmpty()); EXPECT_FLOAT_EQ(h.balance, 0.0f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The UPDATE below has no WHERE, so the table must hold just the row of this case.
        exec("DELETE FROM station_history");
        history->AddHistory(heartbeat(1, now_s));
        exec(QStringLiteral("UPDATE station_history SET %1").arg(QLatin1String(c.update)));
        const auto rows = history->GetHistory({}, at(0), at(now_s), 10);
        ASSERT_EQ(rows.size(), 1u);
        c.check(rows[0]);
    }

    // Temperature has no key column that excuses its absence, so a NULL there makes the whole read
    // throw instead of giving 0.
    exec("UPDATE station_history SET temperature=NULL");
    EXPECT_THROW(history->GetHistory({}, at(0), at(now_s), 10), std::bad_optional_access);

    bs_model unset = heartbeat(1, now_s);
    // An invalid QDateTime is written as -1, not as NULL or 0; this is where the value in the
    // first case above comes from.
    unset.gps_lasttime = QDateTime();
    exec("DELETE FROM station_history");
    history->AddHistory(unset);
    EXPECT_EQ(rows_on(*storage, "SELECT gps_lasttime FROM station_history"), QStringList{"-1"});
}

TEST_F(StationHistoryAndStats, WindowScopeOrderAndLimit)
{
    link_user_5_to_station_1();
    // Both stations get a row at each of the four times, in both tables. Only the records at 400
    // have period 60, for the period checks at the end.
    for (qint64 t : {100, 200, 300, 400})
        for (quint32 id : {1u, 2u}) {
            history->AddHistory(heartbeat(id, t));
            stats->AddStats({record(id, t, t == 400 ? 60 : 3600)});
        }

    const client_model user5{QStringLiteral("k5"), 5, client_model::user};
    // One table of cases serves both repositories, so history and statistics must agree on scope,
    // bounds, order and limit.
    struct Case {
        const char* name;
        QList<client_model> scope;
        std::vector<int> ids;
        qint64 from;
        qint64 to;
        int limit;
        std::vector<qint64> expected;  // of station 1 and 2 together, newest first
    };
    // The limit counts rows, not moments: 3 gives both rows at 400 and one at 300. An empty scope
    // yields nothing, whereas an empty id list yields every station the scope allows.
    const Case cases[] = {
        {"admin: all stations, bounds included, newest first", admin(), {}, 200, 300, 10, {300, 300, 200, 200}},
        {"admin with a limit", admin(), {}, 0, 1000, 3, {400, 400, 300}},
        {"station filter", admin(), {2}, 0, 1000, 10, {400, 300, 200, 100}},
        {"user sees its linked station only", {user5}, {}, 0, 1000, 10, {400, 300, 200, 100}},
        {"user asking for another station", {user5}, {2}, 0, 1000, 10, {}},
        {"empty scope", {}, {}, 0, 1000, 10, {}},
        {"limit 0 gives nothing", admin(), {}, 0, 1000, 0, {}},
        {"negative limit is no cap", admin(), {1}, 0, 1000, -1, {400, 300, 200, 100}},
        {"window of one second", admin(), {1}, 300, 300, 10, {300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = storage->CreateStationHistoryRepository(c.scope);
        EXPECT_EQ(times(h->GetHistory(c.ids, at(c.from), at(c.to), c.limit)), c.expected);
        auto s = storage->CreateStationStatsRepository(c.scope);
        // Period 0 means any period, as the records of 60 and of 3600 are both expected.
        EXPECT_EQ(times(s->GetStats(c.ids, at(c.from), at(c.to), c.limit, 0)), c.expected);
    }

    EXPECT_EQ(times(stats->GetStats({}, at(0), at(1000), 10, 60)), (std::vector<qint64>{400, 400}));
    // The period is applied before the limit: the newest record of station 1, at 400, has period
    // 60, so limiting first would leave nothing instead of 300.
    EXPECT_EQ(times(stats->GetStats({1}, at(0), at(1000), 1, 3600)), (std::vector<qint64>{300}));
}

TEST_F(StationHistoryAndStats, StatsRecordReadsBack)
{
    // An empty batch is accepted and stores nothing, as the single row found below confirms.
    EXPECT_NO_THROW(stats->AddStats({}));
    stats->AddStats({record(4000000000u, now_s)});
    const auto rows = stats->GetStats({}, at(0), at(now_s), 10, 0);
    ASSERT_EQ(rows.size(), 1u);
    const bs_stats& s = rows[0];
    EXPECT_EQ(s.bs_id, 4000000000u);
    EXPECT_EQ(s.ts.toSecsSinceEpoch(), now_s);
    EXPECT_EQ(s.period, 3600);
    EXPECT_EQ(s.ul_total, 1000);
    EXPECT_EQ(s.ul_modems_total, 40);
    EXPECT_EQ(s.ul_aver_rssi, -110);
    EXPECT_EQ(s.aver_noise, -130);
    EXPECT_EQ(s.dl_total, 30);
    EXPECT_EQ(s.dl_modems_total, 7);
    EXPECT_EQ(s.dl_aver_power, 25);
    // The busyness keeps its fraction.
    EXPECT_FLOAT_EQ(s.dl_busyness, 37.9f);

    // A NULL in a statistics column is not read as 0 either; the read throws.
    exec("UPDATE station_stats SET dl_busyness=NULL");
    EXPECT_THROW(stats->GetStats({}, at(0), at(now_s), 10, 0), std::bad_optional_access);
}

TEST_F(StationHistoryAndStats, FailingStatsRecordCostsOnlyItsRow)
{
    // Station 13 is refused by a trigger, as a failing engine would.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON station_stats WHEN NEW.bs_id=13 "
         "BEGIN SELECT RAISE(ABORT, 'refused 13'); END");
    try {
        // A good record follows the first refused one: stopping at the first failure would lose
        // station 2, and undoing the batch would lose station 1 too.
        stats->AddStats({record(1, 100), record(13, 200), record(2, 300), record(13, 400)});
        FAIL() << "no exception";
    } catch (const db_general_error& e) {
        EXPECT_TRUE(e.statement().startsWith("INSERT INTO main.station_stats (bs_id, ts, period,"));
        // The exception comes once, after the whole batch, with the text of both refusals joined,
        // each followed by three spaces.
        EXPECT_EQ(e.driver_text(), "refused 13   refused 13   ");
    }
    EXPECT_EQ(rows_on(*storage, "SELECT bs_id FROM station_stats ORDER BY ts"), (QStringList{"1", "2"}));
}

TEST_F(StationHistoryAndStats, RetentionDeletesAtTheirBounds)
{
    tarvex::FixedClockScope clock(now_s * 1000);
    struct Case {
        const char* name;
        double days;
        std::vector<qint64> ages_kept;  // seconds before now
    };
    // Ages run from newest to oldest, the order in which the reads return rows, so kept times can
    // be compared without sorting. They straddle now, half a day (720 minutes) and a year; -60
    // lies in the future.
    const std::vector<qint64> ages = {-60, 0, 60, 719 * 60, 720 * 60, 721 * 60, 365LL * 24 * 3600,
                                      365LL * 24 * 3600 + 1};
    // Half a day plus half a minute is 720.5 minutes, cut to 720, so the row aged 720 minutes
    // goes; with the fraction kept it would stay. A negative age limit deletes nothing, not even
    // the row older than a year.
    const Case cases[] = {
        {"a year: the row exactly a year old goes", 365, {-60, 0, 60, 719 * 60, 720 * 60, 721 * 60}},
        {"half a day is 720 minutes", 0.5, {-60, 0, 60, 719 * 60}},
        {"fractions of a minute are dropped", 0.5 + 0.5 / 1440, {-60, 0, 60, 719 * 60}},
        {"zero: everything not in the future", 0, {-60}},
        {"negative: nothing", -1, ages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM station_history");
        exec("DELETE FROM station_stats");
        for (qint64 age : ages) {
            history->AddHistory(heartbeat(1, now_s - age));
            stats->AddStats({record(1, now_s - age)});
        }
        history->DeleteHistory(c.days);
        stats->DeleteStats(c.days);
        std::vector<qint64> kept_times;
        for (qint64 age : c.ages_kept)
            kept_times.push_back(now_s - age);
        // The window ends an hour ahead and the limit is -1, so the future row is read too and no
        // surviving row is hidden by the read itself.
        const QDateTime far = at(now_s + 3600);
        EXPECT_EQ(times(history->GetHistory({}, at(0), far, -1)), kept_times);
        EXPECT_EQ(times(stats->GetStats({}, at(0), far, -1, 0)), kept_times);
    }
}
