// The message statistics on a real file and a fixed clock: what one minute sample counts
// (kinds, statuses, both window ends), rates and totals over their windows, the online
// station count and the retention delete.
#include <QFile>
#include <functional>

#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "istat_repository.h"
#include "plugin_fixture.h"

namespace {

// Unix seconds, as the rows store them; the clock scope is set in milliseconds, hence the factor
// 1000 in SetUp.
const qint64 now_s = 1700000000;

// Each test calls use() before any other helper: until then storage and repo are null and schema
// is empty.
class StatRepository : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        clock = std::make_unique<tarvex::FixedClockScope>(now_s * 1000);
    }
    // The message tables sit in the main file or in an attached one depending on the settings, so
    // the schema name for the inserts is asked of the opened storage.
    void use(QVariantMap settings = {})
    {
        storage = open(settings);
        repo = storage->CreateStatRepository();
        schema = storage->messagesSchema();
    }
    // A failed ASSERT_TRUE returns from this helper only: the test is marked failed, yet its next
    // lines still run.
    void exec(const QString& sql) { ASSERT_TRUE(storage->connection()->exec(sql)) << sql.toStdString(); }
    // The marker %2 appears twice, so one value fills both time_detected and time_saved.
    void message(int type, qint64 detected)
    {
        exec(QStringLiteral("INSERT INTO %1.messages (modem_id, station_id, time_detected, time_saved, type, "
                            "iterator, payload, snr, rssi, freq, phy) VALUES (1, 2, %2, %2, %3, 0, x'00', 0, 0, 0, 21)")
                 .arg(schema)
                 .arg(detected)
                 .arg(type));
    }
    void downlink(const QString& tag, int status, qint64 posted)
    {
        // The two-argument arg() fills %1 and %2 in one pass. The tag goes between the quotes
        // unescaped, so it must hold no quote of its own.
        exec(QStringLiteral("INSERT INTO %1.downlinks (tag_id, modem_id, payload, status, posted_time) "
                            "VALUES ('%2', 1, x'00', %3, %4)")
                 .arg(schema, tag)
                 .arg(status)
                 .arg(posted));
    }
    // Values go in by position: time, msg, ap_msg, dl_msg, application downlinks, delivered ones.
    // A change to the column order of stats has to be followed here.
    void sample(qint64 at, int msg, int ap_msg = 0, int dl_msg = 0, int ap_dl = 0, int delivered = 0)
    {
        exec(QStringLiteral("INSERT INTO stats VALUES (%1, %2, %3, %4, %5, %6)")
                 .arg(at)
                 .arg(msg)
                 .arg(ap_msg)
                 .arg(dl_msg)
                 .arg(ap_dl)
                 .arg(delivered));
    }
    // Fills the message tables with one row of every kind and status at, just inside and
    // just outside both ends of the last minute.
    void fill_last_minute()
    {
        // Of the five moments -60, -30 and 0 lie inside the window, so each type has 3 rows to
        // count; a window one second too wide at either end would make it 4.
        for (qint64 t : {now_s - 61, now_s - 60, now_s - 30, now_s, now_s + 1})
            for (int type : {1, 2, 3, 10, 20, -1})
                message(type, t);
        // The counter gives each downlink its own tag, t0 to t23. Two of the four moments are
        // inside, so five counted statuses give 10 and the delivered one gives 2.
        int n = 0;
        for (qint64 t : {now_s - 61, now_s - 60, now_s, now_s + 1})
            for (int status : {0, 1, 2, 3, 4, 5})
                downlink(QStringLiteral("t%1").arg(n++), status, t);
    }

    // Declared first and so destroyed last: time stays fixed until the repository and the storage
    // are gone.
    std::unique_ptr<tarvex::FixedClockScope> clock;
    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IStatRepository> repo;
    QString schema;
};

} // namespace

TEST_F(StatRepository, MinuteSampleCountsKindsAndStatusesWithBothEnds)
{
    struct Case {
        const char* name;
        QVariantMap settings;
    };
    // Files of each case's own: a file this process opened is not created again.
    const Case cases[] = {
        {"message tables in the main file", {{"DATABASE", path("one.db3")}}},
        {"message tables in an attached file",
         {{"DATABASE", path("main.db3")}, {"PATH_TO_RAM_DB", path("messages.db3")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.settings);
        fill_last_minute();
        repo->SetLastMinuteSample();
        // Three moments inside the window: two uplink kinds, one each of ULAPP and DL; five
        // posted statuses of which one is delivered, at two moments inside.
        EXPECT_EQ(rows_on(*storage, "SELECT * FROM main.stats"),
                  QStringList{QStringLiteral("%1|6|3|3|10|2").arg(now_s)});
        // Both handles are dropped before the next case; otherwise use() would open the second
        // storage while the first was still held, as an assignment releases the old one only
        // afterwards.
        storage.reset();
        repo.reset();
    }
}

TEST_F(StatRepository, SampleOfTheSameSecondFailsAndStoresNothing)
{
    use();
    repo->SetLastMinuteSample();
    // Added between the two samples so that a replaced row would show: it would read 1 in msg,
    // where the stored one must still read 0.
    message(1, now_s);
    try {
        repo->SetLastMinuteSample();
        FAIL() << "no exception";
    } catch (const db_general_error& e) {
        EXPECT_EQ(e.statement(), "INSERT INTO main.stats (posted_time,msg,ap_msg,dl_msg,ap_dl_msg,delivered_ap_dl_msg) "
                                 "VALUES (?,?,?,?,?,?) ");
    }
    EXPECT_EQ(rows_on(*storage, "SELECT * FROM stats"), QStringList{QStringLiteral("%1|0|0|0|0|0").arg(now_s)});
    // One second later the time is free again, and the message, now one second old, is still
    // inside the minute, so the second row counts 1.
    tarvex::Clock::advanceMs(1000);
    repo->SetLastMinuteSample();
    EXPECT_EQ(rows_on(*storage, "SELECT msg FROM stats ORDER BY posted_time"), (QStringList{"0", "1"}));
}

TEST_F(StatRepository, RatesOfTheLastMinute)
{
    use();
    EXPECT_DOUBLE_EQ(repo->GetMessagesPerSec(msg_ul), 0.0) << "no sample";
    sample(now_s - 61, 600);
    EXPECT_DOUBLE_EQ(repo->GetMessagesPerSec(msg_ul), 0.0) << "sample just outside";
    // A rate is the sample's count divided by 60: 90 gives 1.5, 30 gives 0.5, 6 gives 0.1, 3 gives
    // 0.05 and 12 gives 0.2.
    sample(now_s - 60, 90, 30, 6, 3, 12);
    // A second sample in the same minute: taking the later one would give 2.0 and adding both 3.5,
    // so 1.5 proves the earlier was used.
    sample(now_s, 120);
    struct Case {
        const char* name;
        MsgType type;
        double rate;
    };
    const Case cases[] = {
        {"uplinks: the earlier sample of the minute", msg_ul, 1.5},
        {"application uplinks", msg_ulapp, 0.5},
        {"downlink packets", msg_dl, 0.1},
        {"application downlinks", msg_dlapp, 0.05},
        {"delivered application downlinks", msg_dlapp_delivered, 0.2},
        {"unknown type reads uplinks", static_cast<MsgType>(9), 1.5},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(repo->GetMessagesPerSec(c.type), c.rate) << c.name;
}

TEST_F(StatRepository, TotalsOfTheLastHourAndDay)
{
    use();
    EXPECT_EQ(repo->GetMessages(msg_ul, last_hour), 0) << "no sample";
    // The large counts lie one second outside the day at its old end and one second in the future,
    // so a bound that slips adds 100000 to a total.
    sample(now_s - 86401, 100000, 100000);
    sample(now_s - 86400, 1000, 100);
    sample(now_s - 3601, 500, 50);
    sample(now_s - 3600, 20, 2);
    sample(now_s - 60, 3, 1, 7);
    sample(now_s + 1, 100000);
    struct Case {
        const char* name;
        MsgType type;
        MsgPeriod period;
        int total;
    };
    // The hour adds 20 and 3; the day adds 1000, 500, 20 and 3, which is 1523, and for application
    // uplinks 100, 50, 2 and 1, which is 153.
    const Case cases[] = {
        {"hour includes its first second", msg_ul, last_hour, 23},
        {"day includes its first second", msg_ul, last_day, 1523},
        {"any other period is a day", msg_ulapp, static_cast<MsgPeriod>(5), 153},
        {"downlink packets in the hour", msg_dl, last_hour, 7},
        {"a column without counts", msg_dlapp_delivered, last_day, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(repo->GetMessages(c.type, c.period), c.total) << c.name;
}

TEST_F(StatRepository, OnlineStationsAndRetention)
{
    use();
    // Status 2 is there to show that only status 1 counts as online: counting every nonzero status
    // would give 3.
    exec("INSERT INTO stations (bs_id, online_status) VALUES (1, 1), (2, 2), (3, 1), (4, 0)");
    EXPECT_EQ(repo->GetCountBsOnline(), 2);

    struct Case {
        const char* name;
        double days;
        QStringList kept;
    };
    // A quarter of 1440 minutes is 360, or 21600 seconds, and the sample of exactly that age goes.
    // With -2 a plain subtraction would put the cut two days ahead and delete everything, yet all
    // samples must stay.
    const Case cases[] = {
        {"a day: the sample exactly a day old goes", 1, {"-86399", "-21600", "-21599", "0"}},
        {"a quarter day is 360 minutes", 0.25, {"-21599", "0"}},
        {"negative: nothing", -2, {"-86401", "-86400", "-86399", "-21600", "-21599", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM stats");
        for (qint64 age : {86401, 86400, 86399, 21600, 21599, 0})
            sample(now_s - age, 1);
        repo->DeleteMessages(c.days);
        EXPECT_EQ(rows_on(*storage, QStringLiteral("SELECT posted_time - %1 FROM stats ORDER BY 1").arg(now_s)),
                  c.kept);
    }
}

TEST_F(StatRepository, TheSamplesStayInTheMainFileWhenItLosesItsTablesUnderAnAttachedMessageFile)
{
    // The message file holds a stats table of the same shape, with a sample in it, which must
    // be neither read, written nor cleaned in the main file's place.
    use({{"DATABASE", path("main.db3")}, {"PATH_TO_RAM_DB", path("messages.db3")}});
    RawDb messages(path("messages.db3"));
    // Thirty seconds old, it falls in the minute and the hour and is past a retention of 0 days,
    // so each call below would touch it if it reached this table.
    messages.exec(QStringLiteral("INSERT INTO stats VALUES (%1, 600, 0, 0, 0, 0)").arg(now_s - 30));
    // The open connection now finds no tables in main. SQLite looks up an unqualified table name
    // in the attached files too, so a statement that said just stats would silently use the
    // message file.
    ASSERT_TRUE(QFile(path("main.db3")).resize(0));

    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"minute sample", [&] { repo->SetLastMinuteSample(); }},
        {"rate", [&] { repo->GetMessagesPerSec(msg_ul); }},
        {"total", [&] { repo->GetMessages(msg_ul, last_hour); }},
        {"retention", [&] { repo->DeleteMessages(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            // ADD_FAILURE does not return, so the check of the message file and the remaining
            // cases still run.
            ADD_FAILURE() << "the message file's stats table answered for the main file's";
        } catch (const db_general_error& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains("no such table: main.stats")) << e.what();
        }
        EXPECT_EQ(messages.rows("SELECT posted_time, msg FROM stats"),
                  QStringList{QStringLiteral("%1|600").arg(now_s - 30)});
    }
}
