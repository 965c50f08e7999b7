// The periodic run on the real plugin: retention of the six groups, the shrinking of the
// accelerated ages with their write-back to the settings file, and the daily backup.
#include <QDateTime>
#include <QFile>
#include <QSettings>

#include "backup_window.h"
#include "clock.h"
#include "dbman.h"
#include "idlapp_repository.h"
#include "istat_repository.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"
#include "iultr_repository.h"
#include "storage_fixture.h"
#include "test_env.h"

namespace {

// The plugin deletes by its own wall clock, so ages are set against the real now.
qint64 ago(double hours)
{
    // Fractions of a second are cut off, and negative hours give a time to come: ago(0.01) is 36
    // seconds back, ago(-1) an hour ahead.
    return QDateTime::currentSecsSinceEpoch() - static_cast<qint64>(hours * 3600);
}

// A test calls startWith() to set up storage from its settings, then worker() to get the object
// under test, then run() once per cleaning pass. Results are read back through separate SQL, the
// log and the settings file, not from the worker's return values.
class Cleaning : public StorageFixture {
protected:
    void startWith(const QVariantMap& dbman, const QVariantMap& sqlite = {})
    {
        start(dbman, 1, 0, sqlite);
    }
    // Needs startWith() first, because the worker is built on the fixture's storage and env.
    std::unique_ptr<DBMan> worker()
    {
        auto man = std::make_unique<DBMan>(storage, *env);
        // the statistics manager's first sample is not part of these tests
        raw->exec("DELETE FROM stats");
        // Reading the log here discards what start-up wrote, so a test's later counts begin with
        // its own runs.
        newLogLines();
        return man;
    }
    // The slot is called by name, so a wrong name shows up only as a false return, which the
    // assertion catches. The direct connection runs it in this thread, and the pass is over when
    // run() returns. A failed assertion leaves this helper only; the calling test goes on.
    static void run(DBMan& man) { ASSERT_TRUE(QMetaObject::invokeMethod(&man, "cleanAndBackupDb", Qt::DirectConnection)); }

    // One row in each of the six groups, stamped `hours` ago.
    void seedAllGroups(DBMan& man, double hours, quint32 marker)
    {
        const qint64 t = ago(hours);
        // One ULAPP row and four of the other types, which are cleaned under two separate ages.
        // kept() therefore expects a count of 4 for the second group.
        man.saveMessages({message(marker, t, EntryType::ULAPP), message(marker, t, EntryType::UL_Uniq),
                          message(marker, t, EntryType::UL_Copy), message(marker, t, EntryType::DL),
                          message(marker, t, EntryType::INFO)});
        man.saveDownlinks({{downlink(QString("dl-%1").arg(marker), marker, t), device(marker)}});
        // These three tables are filled by plain SQL, with the marker in the column that kept()
        // reads back.
        raw->exec(QString("INSERT INTO stats (posted_time, msg) VALUES (%1, %2)").arg(t).arg(marker));
        raw->exec(QString("INSERT INTO station_stats (bs_id, ts, period) VALUES (%1, %2, 60)").arg(marker).arg(t));
        raw->exec(QString("INSERT INTO station_history (bs_id, last_hb_time) VALUES (%1, %2)").arg(marker).arg(t));
    }
    // Which markers each group still holds.
    QStringList kept()
    {
        // Seven entries for six groups, because the four non-ULAPP types take two: which markers
        // remain, and how many rows each has. Without the count, losing one type of the four would
        // go unnoticed, since DISTINCT would still list the marker.
        return {raw->rows("SELECT DISTINCT modem_id FROM messages WHERE type = 3 ORDER BY 1").join(','),
                raw->rows("SELECT DISTINCT modem_id FROM messages WHERE type IN (1, 2, 10, 20) ORDER BY 1").join(','),
                raw->rows("SELECT count(*) FROM messages WHERE type IN (1, 2, 10, 20) GROUP BY modem_id ORDER BY modem_id")
                    .join(','),
                raw->rows("SELECT modem_id FROM downlinks ORDER BY 1").join(','),
                raw->rows("SELECT msg FROM stats ORDER BY 1").join(','),
                raw->rows("SELECT bs_id FROM station_stats ORDER BY 1").join(','),
                raw->rows("SELECT bs_id FROM station_history ORDER BY 1").join(',')};
    }
    QString iniValue(const QString& key)
    {
        QSettings s(ini(), QSettings::IniFormat);
        // A key missing from the file reads as an empty string, which lets a test tell "never
        // written" from a written value.
        return s.value("DBMAN/" + key).toString();
    }
};

} // namespace

TEST_F(Cleaning, EveryGroupKeepsWhatIsYoungerThanItsAge)
{
    struct Case {
        const char* name;
        double days;
        double young_hours; // kept
        double old_hours;   // deleted
    };
    // The ages lie close on either side of the limit: one day either way for a year, one hour
    // either way for the 12 hours of half a day. With an age of zero, only a row stamped in the
    // future can survive, hence -1.
    const Case cases[] = {
        {"a year", 365, 364 * 24, 366 * 24},
        {"half a day", 0.5, 11, 13},
        {"nothing kept", 0, -1, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString d = QString::number(c.days);
        startWith({{"TIME_STORE_UL", d}, {"TIME_STORE_ULAPP", d}, {"TIME_STORE_DLAPP", d}, {"TIME_STORE_STAT", d},
                   {"TIME_STORE_STATION_STATS", d}, {"TIME_STORE_STATION_HISTORY", d}});
        auto man = worker();
        seedAllGroups(*man, c.young_hours, 1);
        seedAllGroups(*man, c.old_hours, 2);
        run(*man);
        // Marker 2 is gone from each group and marker 1 is whole, with all four of its non-ULAPP
        // rows.
        EXPECT_EQ(kept(), QStringList({"1", "1", "4", "1", "1", "1", "1"}));
        const QStringList log = newLogLines();
        for (const char* line : {"Cleaning old data started", "Cleaning DLAPP made for ", "Cleaning STATS made for ",
                                 "Cleaning STATION_STATS made for ", "Cleaning STATION_HISTORY made for ",
                                 "Cleaning ULAPP made for ", "Cleaning UL_Uniq,UL_Copy,DL,INFO made for ",
                                 "Cleaning all data made for the "})
            EXPECT_TRUE(contains(log, line)) << line;
        // The worker is destroyed before the tables are emptied, and the next case starts with
        // none of this one's rows.
        man.reset();
        for (const char* table : {"messages", "downlinks", "stats", "station_stats", "station_history"})
            raw->exec(QString("DELETE FROM %1").arg(table));
    }
}

TEST_F(Cleaning, AcceleratedAgesShrinkEveryRunAndStopAtZero)
{
    startWith({{"TIME_STORE_UL", "1.5"}, {"TIME_STORE_UL_ACCELERATION", "0.5"}, {"TIME_STORE_ULAPP", "365"},
               {"TIME_STORE_ULAPP_ACCELERATION", "0.5"}});
    auto man = worker();
    // 0.8 days old: kept by 1.5 and 1.0, deleted by 0.5
    man->saveMessages({message(1, ago(0.8 * 24))});

    struct Step {
        const char* ul_after;
        const char* ulapp_after;
        int messages_left;
    };
    // A run deletes with the age it finds and shrinks it afterwards, so the file already shows the
    // next run's age. The 0.8 day message is 19.2 hours old: the second run's 24 hours keep it,
    // the third's 12 hours do not.
    const Step steps[] = {
        {"1", "364.5", 1},  // deleted with 1.5
        {"0.5", "364", 1},  // with 1.0
        {"0", "363.5", 0},  // with 0.5
        {"0", "363", 0},    // with 0, and it stays there
    };
    for (const Step& s : steps) {
        run(*man);
        EXPECT_EQ(iniValue("TIME_STORE_UL"), s.ul_after);
        EXPECT_EQ(iniValue("TIME_STORE_ULAPP"), s.ulapp_after);
        EXPECT_EQ(raw->count("messages"), s.messages_left);
        // The settings held in memory must follow the file, or the next run would delete with a
        // stale age.
        EXPECT_EQ(env->get_dbman_settings().time_store_ul, QString(s.ul_after).toDouble());
    }
    const QStringList log = newLogLines();
    // The log covers all four runs. Only the third, going from 0.5 to 0, warns; the fourth starts
    // at 0 and adds nothing.
    EXPECT_EQ(countOf(log, "Warning"), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(contains(log, "TIME_STORE_UL has reached 0 days through TIME_STORE_UL_ACCELERATION"));
}

TEST_F(Cleaning, WithoutAccelerationTheSettingsFileIsNeverWritten)
{
    startWith({{"TIME_STORE_UL", "10"}});
    auto man = worker();
    QFile file(ini());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Bytes are compared rather than parsed values, so a rewrite that merely reorders or reformats
    // the keys fails too.
    const QByteArray before = file.readAll();
    file.close();
    run(*man);
    run(*man);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
}

TEST_F(Cleaning, AFailingStepEndsTheRunWithoutWriteBackOrBackup)
{
    startWith({{"TIME_STORE_UL_ACCELERATION", "1"}, {"BACKUP_SCHEDULE_TIME", "03:00"}});
    auto man = worker();
    // With the table renamed, the downlinks step fails inside an otherwise normal run.
    raw->exec("ALTER TABLE downlinks RENAME TO downlinks_away");
    // Thirty seconds into the backup window, so a missing backup can only come from the failed
    // run, not from the hour.
    tarvex::FixedClockScope clock(QDateTime(QDate(2026, 3, 10), QTime(3, 0, 30)).toMSecsSinceEpoch());
    run(*man);
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Cleaning old data failed: ")) << log.join('\n').toStdString();
    EXPECT_FALSE(contains(log, "Cleaning DLAPP made for "));
    EXPECT_FALSE(contains(log, "start backuping to"));
    // TIME_STORE_UL was not among the settings given, so any value here would have come from a
    // write-back.
    EXPECT_EQ(iniValue("TIME_STORE_UL"), "");
    EXPECT_FALSE(man->backupRunning());
    raw->exec("ALTER TABLE downlinks_away RENAME TO downlinks");
}

TEST(BackupWindow, OpensForTwoMinutesAfterTheScheduledTimeAcrossMidnightToo)
{
    struct Case {
        const char* name;
        QTime scheduled;
        QTime now;
        bool open;
    };
    // The window covers 1 to 118 whole seconds after the schedule: 03:00:00.900 still counts as 0
    // and is closed. Across midnight the count carries on, so from 23:59:50 to 00:01:48 is 10 +
    // 108 = 118, open, and one second later is closed.
    const Case cases[] = {
        {"at the scheduled second", QTime(3, 0), QTime(3, 0, 0, 900), false},
        {"one second after", QTime(3, 0), QTime(3, 0, 1), true},
        {"half a minute after", QTime(3, 0), QTime(3, 0, 30), true},
        {"118 seconds after", QTime(3, 0), QTime(3, 1, 58), true},
        {"119 seconds after", QTime(3, 0), QTime(3, 1, 59), false},
        {"one second before", QTime(3, 0), QTime(2, 59, 59), false},
        {"twelve hours off", QTime(3, 0), QTime(15, 0, 30), false},
        {"before midnight, run just before it", QTime(23, 59, 50), QTime(23, 59, 55), true},
        {"before midnight, run after it", QTime(23, 59, 50), QTime(0, 0, 30), true},
        {"before midnight, last second of the window", QTime(23, 59, 50), QTime(0, 1, 48), true},
        {"before midnight, past the window", QTime(23, 59, 50), QTime(0, 1, 49), false},
        {"at midnight", QTime(0, 0), QTime(0, 1, 0), true},
        {"unreadable schedule", QTime(), QTime(3, 0, 30), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvex::backupWindowOpen(c.scheduled, c.now), c.open) << c.name;
}

TEST_F(Cleaning, TheScheduledBackupStartsOnceInItsWindowAndAgainOnlyAfterItEnded)
{
    startWith({{"BACKUP_SCHEDULE_TIME", "03:00"}});
    auto man = worker();
    const QDate day(2026, 3, 10);
    // The fixed time stays until the next at(), so the clock has to be handed back to the system
    // at the end.
    const auto at = [&](QTime t) { tarvex::Clock::setFixedMs(QDateTime(day, t).toMSecsSinceEpoch()); };

    at(QTime(2, 59, 30));
    run(*man);
    EXPECT_FALSE(man->backupRunning()) << "before the window";

    at(QTime(3, 0, 30));
    run(*man);
    EXPECT_TRUE(man->backupRunning());
    QFile log_file(path("main.log"));
    ASSERT_TRUE(log_file.open(QIODevice::ReadOnly));
    // The file is read directly to check the exact line ending. This also leaves newLogLines()
    // where it was, so the count after the next run still includes this first start.
    const QList<QByteArray> raw_lines = log_file.readAll().split('\n');
    int started = 0;
    for (const QByteArray& line : raw_lines)
        if (line.contains("start backuping to")) {
            ++started;
            EXPECT_TRUE(line.endsWith(": start backuping to \r") || line.endsWith(": start backuping to "))
                << line.toStdString();
        }
    EXPECT_EQ(started, 1);

    at(QTime(3, 1, 30));
    run(*man);
    // The one line is the first run's; the second run, 90 seconds into the window, added none.
    EXPECT_EQ(countOf(newLogLines(), "start backuping to"), 1) << "a second run in the window while it runs";

    // the plugin's backup steps on its own timer in this thread
    ASSERT_TRUE(testenv::waitUntil([&] { return !man->backupRunning(); }, 20000));
    EXPECT_TRUE(QFile::exists(path("backup.db3")));
    // 100 seconds after the schedule the window is still open, and nothing records that today's
    // backup was made, so a new one starts. The previous check consumed the earlier line, so the
    // count is again 1.
    at(QTime(3, 1, 40));
    run(*man);
    EXPECT_EQ(countOf(newLogLines(), "start backuping to"), 1) << "finished, and still inside the window";
    ASSERT_TRUE(testenv::waitUntil([&] { return !man->backupRunning(); }, 20000));

    // 120 seconds is past the last open second, 118.
    at(QTime(3, 2, 0));
    run(*man);
    EXPECT_FALSE(man->backupRunning()) << "after the window";
    tarvex::Clock::useSystemClock();
}

TEST_F(Cleaning, ABackupScheduledJustBeforeMidnightStartsAfterIt)
{
    startWith({{"BACKUP_SCHEDULE_TIME", "23:59"}});
    auto man = worker();
    // The next day's 00:00:40 is 100 seconds after 23:59:00, so the window is still open although
    // the date has changed.
    tarvex::Clock::setFixedMs(QDateTime(QDate(2026, 3, 11), QTime(0, 0, 40)).toMSecsSinceEpoch());
    run(*man);
    EXPECT_TRUE(man->backupRunning());
    EXPECT_EQ(countOf(newLogLines(), "start backuping to"), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return !man->backupRunning(); }, 20000));
    tarvex::Clock::useSystemClock();
}

TEST_F(Cleaning, AnUnreadableScheduleNeverStartsABackup)
{
    startWith({{"BACKUP_SCHEDULE_TIME", "quarter past three"}});
    auto man = worker();
    // One run per minute through a whole day, 1440 in all. A window is wider than the 60 second
    // step, so whatever time the text might be mistaken for, some run would fall inside its
    // window.
    for (int minute = 0; minute < 24 * 60; minute += 1) {
        tarvex::Clock::setFixedMs(QDateTime(QDate(2026, 3, 10), QTime(minute / 60, minute % 60, 30)).toMSecsSinceEpoch());
        run(*man);
        ASSERT_FALSE(man->backupRunning());
    }
    tarvex::Clock::useSystemClock();
}

TEST_F(Cleaning, ABackupErrorIsLoggedAndTheNextRunInTheWindowTriesAgain)
{
    // the backup's temporary file cannot be made in a directory that is not there
    startWith({{"BACKUP_SCHEDULE_TIME", "03:00"}}, {{"BACKUP_FILE", path("missing/backup.db3")}});
    auto man = worker();
    tarvex::Clock::setFixedMs(QDateTime(QDate(2026, 3, 10), QTime(3, 0, 30)).toMSecsSinceEpoch());
    run(*man);
    // Same instant, same window: the second attempt is possible only because the failed one no
    // longer counts as running.
    run(*man);
    const QStringList log = newLogLines();
    EXPECT_EQ(countOf(log, "start backuping to"), 2);
    // Both errors are in the log without any wait, so the failure is reported within the run
    // itself.
    EXPECT_EQ(countOf(log, "Backup error \""), 2) << log.join('\n').toStdString();
    EXPECT_FALSE(man->backupRunning());
    tarvex::Clock::useSystemClock();
}
