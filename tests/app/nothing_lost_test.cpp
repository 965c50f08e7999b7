// Nothing a station published is lost or stored twice when the server is killed in the
// middle of a stream, when storage refuses writes for a while, or when the disk under the
// database fills and is then grown: a station message is acknowledged only once storage
// holds what it caused.
#include "station_link.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <sys/mount.h>

using namespace stationlink;

namespace {

class NothingLost : public StationLink {
protected:
    void publishUplinks(quint32 modem, int from, int to)
    {
        for (int n = from; n < to; ++n)
            publish(uplink(modem, &kKey, n, false, plainFor(modem, n)));
    }
    // The device stored and its station heard, so the server takes the device's uplinks.
    void storeDeviceHeardByStation(SqliteFile& db, quint32 modem)
    {
        storeDevices(db, {modem}, {});
        publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    }
    static qint64 stored(SqliteFile& db, quint32 modem)
    {
        return db.scalar(QStringLiteral("SELECT count(*) FROM messages WHERE type=3 AND modem_id=%1").arg(modem));
    }
    // Application messages or radio packets stored more than once.
    static qint64 storedTwice(SqliteFile& db)
    {
        return db.scalar(QStringLiteral("SELECT count(*) FROM (SELECT payload FROM messages WHERE type IN (1,3) "
                                        "GROUP BY modem_id, type, payload HAVING count(*) > 1)"));
    }
    QString queueCounters()
    {
        return testenv::rabbitmqctl({"list_queues", "-q", "name", "messages_ready", "messages_unacknowledged"});
    }
    qint64 readyOnBroker(const QString& queue)
    {
        for (const QString& line : queueCounters().split('\n')) {
            const QStringList f = line.split(QRegExp("\\s+"), Qt::SkipEmptyParts);
            if (f.size() >= 2 && f[0] == queue)
                return f[1].toLongLong();
        }
        return -1;
    }
    // Durable: the queue keeps the station's messages while no server consumes. A window far
    // smaller than the streams here, so that part of a stream waits on the broker and a kill
    // always finds deliveries handed over but not yet acknowledged.
    void startServer(TarvexRun& run, const QString& queue, const QString& database = QString())
    {
        TarvexRun::Ini ini = run.baseIni(exchange, queue);
        ini["AMQP_SETTINGS"]["DURABLE"] = "true";
        ini["AMQP_SETTINGS"]["PREFETCH"] = "200";
        if (!database.isEmpty())
            ini["SQLITE_CONNECTION"]["DATABASE"] = database;
        run.writeIni(ini);
        run.start();
        ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    }
    void restart(TarvexRun& run, int consumeLines)
    {
        run.start();
        ASSERT_TRUE(testenv::waitUntil(
            [&] { return run.countInLog(QStringLiteral("Rabbit consume")) >= consumeLines || !run.running(); }, 30000))
            << run.mainLog().right(3000).toStdString();
        ASSERT_TRUE(run.running()) << run.stdErr().toStdString();
    }
};

} // namespace

TEST_F(NothingLost, KilledMidStreamAndRestartedItStoresEveryUplinkOnce)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    startServer(run, queue);
    const quint32 modem = 0x00F00001;
    SqliteFile db(run.path("tarvex.db3"));
    storeDeviceHeardByStation(db, modem);

    const int perRound = 3000;
    const int chunk = 100;
    int published = 0;
    int consumeLines = 1;
    for (int round = 0; round < 2; ++round) {
        // Killed while the stream runs: the server has stored part of this round, holds more
        // in its batches and window, and the rest waits on the broker.
        const qint64 before = stored(db, modem);
        bool killed = false;
        for (int n = 0; n < perRound; n += chunk) {
            publishUplinks(modem, published, published + chunk);
            published += chunk;
            if (!killed && stored(db, modem) > before + chunk) {
                run.killHard();
                killed = true;
            }
        }
        if (!killed) {
            ASSERT_TRUE(pollUntil([&] { return stored(db, modem) > before; }, 30000))
                << run.mainLog().right(3000).toStdString();
            run.killHard();
        }
        restart(run, ++consumeLines);
    }
    publishUplinks(modem, published, published + perRound);
    published += perRound;

    EXPECT_TRUE(pollUntil([&] { return stored(db, modem) >= published; }, 60000))
        << stored(db, modem) << " of " << published << "\n" << queueCounters().toStdString();
    testenv::processEventsFor(1500);
    EXPECT_EQ(stored(db, modem), published);
    EXPECT_EQ(storedTwice(db), 0);
    // Whether a kill fell between a commit and its acknowledgement is up to timing; the
    // deliveries the broker handed over again went through the duplicate test either way.
    EXPECT_GT(run.countInLog(QStringLiteral("Tested if message is uniq")), 0);
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queue);
}

TEST_F(NothingLost, StorageRefusingWritesHoldsTheStreamOnTheBrokerUntilItWritesAgain)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    startServer(run, queue);
    const quint32 modem = 0x00F00002;
    SqliteFile db(run.path("tarvex.db3"));
    storeDeviceHeardByStation(db, modem);
    publishUplinks(modem, 0, 100);
    ASSERT_TRUE(pollUntil([&] { return stored(db, modem) == 100; }, 30000)) << run.mainLog().right(3000).toStdString();

    // Another connection holds the write lock: storage is busy past its retries.
    SqliteFile locker(run.path("tarvex.db3"));
    locker.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    publishUplinks(modem, 100, 1100);
    EXPECT_TRUE(run.waitForLog(QStringLiteral("Storage refuses writes"), 60000)) << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(run.waitForLog(QStringLiteral("storage refuses writes, holding station messages")));
    // The stream waits on the broker, not in the server.
    EXPECT_TRUE(testenv::waitUntil([&] { return readyOnBroker(queue) >= 500; }, 10000)) << queueCounters().toStdString();
    locker.exec(QStringLiteral("ROLLBACK"));

    EXPECT_TRUE(run.waitForLog(QStringLiteral("Storage takes writes again"), 60000)) << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(pollUntil([&] { return stored(db, modem) >= 1100; }, 60000))
        << stored(db, modem) << "\n" << queueCounters().toStdString();
    testenv::processEventsFor(1500);
    EXPECT_EQ(stored(db, modem), 1100);
    EXPECT_EQ(storedTwice(db), 0);
    EXPECT_FALSE(run.mainLog().contains(QStringLiteral("Dropped message")));
    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queue);
}

TEST_F(NothingLost, ADiskThatFillsAndIsThenGrownLosesNothing)
{
    TarvexRun run;
    const QString mountPoint = run.path("small_disk");
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    // A size-limited file system of its own; needs the right to mount (root in the sandbox).
    if (::mount("tarvex_test", mountPoint.toLocal8Bit().constData(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a size-limited tmpfs here (not root or no mount rights); the disk-full road "
                        "is covered by the storage tests";
    struct Unmount {
        QString at;
        ~Unmount() { ::umount2(at.toLocal8Bit().constData(), MNT_DETACH); }
    } unmount{mountPoint};

    const QString queue = queueName("ul");
    startServer(run, queue, mountPoint + "/tarvex.db3");
    const quint32 modem = 0x00F00003;
    SqliteFile db(mountPoint + "/tarvex.db3");
    storeDeviceHeardByStation(db, modem);
    publishUplinks(modem, 0, 100);
    ASSERT_TRUE(pollUntil([&] { return stored(db, modem) == 100; }, 30000)) << run.mainLog().right(3000).toStdString();

    // Fill what is left of the disk.
    {
        QFile filler(mountPoint + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    publishUplinks(modem, 100, 1100);
    EXPECT_TRUE(run.waitForLog(QStringLiteral("Storage refuses writes"), 60000)) << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(testenv::waitUntil([&] { return readyOnBroker(queue) >= 500; }, 10000)) << queueCounters().toStdString();

    // The operator grows the disk.
    ASSERT_EQ(::mount("tarvex_test", mountPoint.toLocal8Bit().constData(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
    EXPECT_TRUE(run.waitForLog(QStringLiteral("Storage takes writes again"), 60000)) << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(pollUntil([&] { return stored(db, modem) >= 1100; }, 60000))
        << stored(db, modem) << "\n" << queueCounters().toStdString();
    testenv::processEventsFor(1500);
    EXPECT_EQ(stored(db, modem), 1100);
    EXPECT_EQ(storedTwice(db), 0);
    EXPECT_FALSE(run.mainLog().contains(QStringLiteral("Dropped message")));
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queue);
}
