// The server statistics on the real plugin: the record after a minute of traffic, the
// rules for the delivery rate and the running time, a failing sample, two instances on one
// file, and readers on other threads.
#include <QThread>
#include <atomic>
#include <thread>

#include "clock.h"
#include "dbman.h"
#include "istat_repository.h"
#include "iultr_repository.h"
#include "idlapp_repository.h"
#include "statmanager.h"
#include "storage_fixture.h"

namespace {

const qint64 start_ms = 1700000000000;

class Statistics : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        start();
        tarvex::Clock::setFixedMs(start_ms);
    }

    // A minute of traffic, stamped a few seconds ago by the wall clock the plugin counts with.
    void seedOneMinute()
    {
        const qint64 t = QDateTime::currentSecsSinceEpoch() - 5;
        std::list<ultr_model> messages;
        const auto add = [&](int n, EntryType type) {
            for (int i = 0; i < n; ++i)
                messages.push_back(message(static_cast<quint32>(i + 1), t, type).get_model());
        };
        add(120, EntryType::UL_Uniq);
        add(30, EntryType::UL_Copy);
        add(30, EntryType::ULAPP);
        add(6, EntryType::DL);
        add(4, EntryType::INFO);
        storage->CreateUltrRepository(admin())->AddMessages(messages);
        const auto downlinks = storage->CreateDlappRepository(admin());
        downlinks->AddMessage(downlink("d1", 1, t, static_cast<dlapp_model::DLAppStatus>(4)));
        downlinks->AddMessage(downlink("d2", 1, t, static_cast<dlapp_model::DLAppStatus>(5)));
        downlinks->AddMessage(downlink("d3", 1, t, static_cast<dlapp_model::DLAppStatus>(2)));
        raw->exec("INSERT INTO stations (bs_id, online_status) VALUES (1, 1), (2, 1), (3, 2)");
    }
    // Makes room for the next sample: at most one sample per second is stored.
    void forgetSamples() { raw->exec("DELETE FROM stats"); }
    // Every second around now already has its sample: the next one fails.
    void fillSamplesAroundNow()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (qint64 t = now; t < now + 30; ++t)
            raw->exec(QString("INSERT OR IGNORE INTO stats (posted_time) VALUES (%1)").arg(t));
    }

    static QList<client_model> admin() { return {client_model{"admin", 1, client_model::admin}}; }
};

} // namespace

TEST_F(Statistics, TheRecordHoldsTheFirstSampleAsSoonAsItIsBuilt)
{
    seedOneMinute();
    StatManager stats(storage, Shard{}, nullptr);
    const StatData d = stats.GetData();

    EXPECT_EQ(raw->count("stats"), 1);
    EXPECT_DOUBLE_EQ(d.ulMessPerSec, 150 / 60.0);
    EXPECT_EQ(d.ulMessLastHour, 150);
    EXPECT_EQ(d.ulMessLast24Hour, 150);
    EXPECT_DOUBLE_EQ(d.ulAppMessPerSec, 0.5);
    EXPECT_EQ(d.ulAppMessLastHour, 30);
    EXPECT_EQ(d.ulAppMessLast24Hour, 30);
    EXPECT_DOUBLE_EQ(d.dlMessPerSec, 0.1);
    EXPECT_EQ(d.dlMessLastHour, 6);
    EXPECT_EQ(d.dlMessLast24Hour, 6);
    EXPECT_EQ(d.dlAppMessLastHour, 3);
    EXPECT_EQ(d.dlAppMessLast24Hour, 3);
    EXPECT_EQ(d.bsOnline, 2);
    EXPECT_EQ(d.modemsLastHour, 0);
    EXPECT_EQ(d.modemsLast24Hour, 0);
    // 1 delivered of 3 posted, in single precision, and as JSON widens it
    EXPECT_EQ(d.successRateOfDlAppDelivery, 33.333336f);
    EXPECT_EQ(d.successRateOfDlAppDelivery_daily, 33.333336f);
    EXPECT_EQ(static_cast<double>(d.successRateOfDlAppDelivery), 33.333335876464844);
    EXPECT_EQ(d.runnedTime, "days: 0 hours: 0 minutes: 0 seconds: 0");
    EXPECT_EQ(d.TelecomVersion, environment::version());
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Calculated stats by the minute, spent of time: "));
    EXPECT_TRUE(contains(log, "Calculated stats by user demand, spent of time: "));
}

TEST_F(Statistics, RunningTimeAndAnHourWithoutDownlinks)
{
    seedOneMinute();
    StatManager stats(storage, Shard{}, nullptr);
    // the hour passes: no downlinks and no samples in it any more
    raw->exec("DELETE FROM downlinks");
    forgetSamples();
    tarvex::Clock::advanceMs(90061 * 1000);
    stats.update();
    const StatData d = stats.GetData();
    EXPECT_EQ(d.runnedTime, "days: 1 hours: 1 minutes: 1 seconds: 1");
    EXPECT_EQ(d.dlAppMessLastHour, 0);
    EXPECT_EQ(d.successRateOfDlAppDelivery, 33.333336f) << "the last rate stands";
}

TEST_F(Statistics, WithoutDownlinksEverTheRateStaysZero)
{
    StatManager stats(storage, Shard{}, nullptr);
    EXPECT_EQ(stats.GetData().successRateOfDlAppDelivery, 0.0f);
    EXPECT_EQ(stats.GetData().dlAppMessLastHour, 0);
}

TEST_F(Statistics, AFailedSampleKeepsThePreviousFigures)
{
    seedOneMinute();
    StatManager stats(storage, Shard{}, nullptr);
    const StatData before = stats.GetData();
    fillSamplesAroundNow();
    newLogLines();
    tarvex::Clock::advanceMs(3600 * 1000);
    stats.update();
    const StatData after = stats.GetData();
    EXPECT_EQ(after.runnedTime, "days: 0 hours: 1 minutes: 0 seconds: 0") << "the running time goes on";
    EXPECT_EQ(after.ulMessLastHour, before.ulMessLastHour);
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Error: ")) << log.join('\n').toStdString();
    EXPECT_TRUE(contains(log, "Statistics not updated this minute")) << log.join('\n').toStdString();
    EXPECT_FALSE(contains(log, "Calculated stats by user demand"));
}

// The first cycle fails (storage busy at start-up): the record still tells how long the
// server has run, counted at each read, and which version runs.
TEST_F(Statistics, RunningTimeAndVersionWithoutAnyCycleDone)
{
    fillSamplesAroundNow();
    newLogLines();
    StatManager stats(storage, Shard{}, nullptr);
    ASSERT_TRUE(contains(newLogLines(), "Error: ")) << "the first cycle must fail for this test";
    struct Case {
        const char* name;
        qint64 advance_s;
        const char* running;
    } cases[] = {
        {"at once", 0, "days: 0 hours: 0 minutes: 0 seconds: 0"},
        {"a second later", 1, "days: 0 hours: 0 minutes: 0 seconds: 1"},
        {"a day, an hour, a minute and a second later", 90060, "days: 1 hours: 1 minutes: 1 seconds: 1"},
    };
    for (const Case& c : cases) {
        tarvex::Clock::advanceMs(c.advance_s * 1000);
        const StatData d = stats.GetData();
        EXPECT_EQ(d.runnedTime, c.running) << c.name;
        EXPECT_EQ(d.TelecomVersion, environment::version()) << c.name;
    }
}

// The sample counts the tables both instances share: the first takes it, the second reads it,
// and neither logs an error (the second taking it too failed on the sample's unique moment).
TEST_F(Statistics, WithTwoInstancesOnOneFileTheFirstTakesTheMinuteSampleAndBothReadIt)
{
    start({}, 2, 0);
    seedOneMinute();
    const std::shared_ptr<IDatabase> other = env->create_database();
    StatManager first(storage, Shard{2, 0}, nullptr);
    StatManager second(other, Shard{2, 1}, nullptr);
    EXPECT_EQ(raw->count("stats"), 1);
    for (int minute = 1; minute <= 3; ++minute) {
        second.update();
        EXPECT_EQ(raw->count("stats"), 1) << "minute " << minute;
        EXPECT_EQ(second.GetData().ulMessLastHour, 150) << "minute " << minute;
        forgetSamples();
        first.update();
        EXPECT_EQ(raw->count("stats"), 1) << "minute " << minute;
    }
    EXPECT_EQ(first.GetData().ulMessLastHour, second.GetData().ulMessLastHour);
    const QStringList log = newLogLines();
    EXPECT_FALSE(contains(log, "Error")) << log.join('\n').toStdString();
}

// The storage worker tells its manager which instance it is.
TEST_F(Statistics, TheStorageWorkerOfTheFirstInstanceAloneTakesTheSample)
{
    const struct {
        const char* name;
        int instances;
        int instance;
        int samples;
    } cases[] = {
        {"the only instance", 1, 0, 1},
        {"the first of two", 2, 0, 1},
        {"the second of two", 2, 1, 0},
    };
    for (const auto& c : cases) {
        start({}, c.instances, c.instance);
        forgetSamples();
        DBMan man(storage, *env);
        EXPECT_EQ(raw->count("stats"), c.samples) << c.name;
        EXPECT_FALSE(contains(newLogLines(), "Error")) << c.name;
    }
}

TEST_F(Statistics, TheStorageWorkerHandsOutItsManager)
{
    DBMan man(storage, *env);
    EXPECT_EQ(man.getStatManager()->GetData().TelecomVersion, environment::version());
}

// Readers on another thread always get a whole record while the storage thread rewrites
// it (run under ThreadSanitizer: see tests/storage/README.md).
TEST_F(Statistics, ReadersOnOtherThreadsGetConsistentCopies)
{
    StatManager stats(storage, Shard{}, nullptr);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const StatData d = stats.GetData();
            // a copy never has the running time without the version
            if (!d.runnedTime.isEmpty() && d.TelecomVersion.isEmpty())
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 50; ++i) {
        forgetSamples();
        tarvex::Clock::advanceMs(1000);
        stats.update();
    }
    while (reads.load() < 1000)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(stats.GetData().runnedTime, "days: 0 hours: 0 minutes: 0 seconds: 50");
}
