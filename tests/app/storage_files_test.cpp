// The real server and broker with storage files that break under it: the main file emptied,
// the main file overwritten in place by another database, the message file emptied. While a
// file is wrong no station message is acknowledged (they wait on the broker, none is dropped);
// once the file is put back, without a restart or across one, every uplink is stored once. A
// row a trigger refuses is still dropped alone. And the server names, at start, storage that
// keeps messages in memory.
#include "station_link.h"

#include <QFile>
#include <cstdio>
#include <sqlite3.h>

using namespace stationlink;

namespace {

const quint32 kModem = 0x00F10001;
const int kBatch = 100;

enum class Break { empty, other_database };
enum class PutBack { rename_without_restart, in_place_without_restart, rename_across_a_restart };

class StorageFiles : public StationLink {
protected:
    void publishUplinks(int from, int to)
    {
        for (int n = from; n < to; ++n)
            publish(uplink(kModem, &kKey, n, false, plainFor(kModem, n)));
    }
    struct Case {
        const char* name;
        bool message_file; // the message file breaks, else the main file
        Break how;
        PutBack back;
    };
    // One run of the server: a batch stored, the file broken, a second batch held on the
    // broker, the file put back, every uplink stored once.
    void breakAndPutBack(const Case& c)
    {
        TarvexRun run;
        const QString queue = queueName("ul");
        const QString main_file = run.path("tarvex.db3");
        const QString message_file = run.path("messages.db3");
        struct DeleteQueue {
            RawAmqp& broker;
            QString queue;
            ~DeleteQueue() { broker.deleteQueue(queue); }
        } delete_queue{*broker, queue};
        startServer(run, queue, {{"PATH_TO_RAM_DB", message_file}});
        {
            SqliteFile db(main_file);
            storeDevices(db, {kModem}, {});
        }
        publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
        publishUplinks(0, kBatch);
        ASSERT_TRUE(pollUntil([&] { return stored(message_file) == kBatch; }, 30000))
            << run.mainLog().right(3000).toStdString();
        testenv::processEventsFor(1500);

        const QString broken = c.message_file ? message_file : main_file;
        const QString copy = run.path("copy.db3");
        copyDatabase(broken, copy);
        const QByteArray original = bytesOf(broken);
        if (c.how == Break::empty)
            ASSERT_TRUE(QFile(broken).resize(0));
        else
            writeInPlace(broken, anotherDatabase(run.path("other.db3")));

        publishUplinks(kBatch, 2 * kBatch);
        ASSERT_TRUE(run.waitForLog(QStringLiteral("Storage refuses writes"), 60000))
            << run.mainLog().right(3000).toStdString();
        testenv::processEventsFor(3000); // the whole batch reaches the server and waits there
        EXPECT_EQ(notAcknowledged(queue), kBatch) << "acknowledged while the file was wrong";
        EXPECT_FALSE(run.mainLog().contains(QStringLiteral("Dropped"))) << run.mainLog().right(3000).toStdString();

        if (c.back == PutBack::rename_across_a_restart) {
            EXPECT_EQ(run.terminate(), 0);
            ASSERT_EQ(std::rename(copy.toUtf8().constData(), broken.toUtf8().constData()), 0);
            run.start();
        } else if (c.back == PutBack::rename_without_restart) {
            ASSERT_EQ(std::rename(copy.toUtf8().constData(), broken.toUtf8().constData()), 0);
        } else {
            writeInPlace(broken, original);
        }
        EXPECT_TRUE(pollUntil([&] { return stored(message_file) >= 2 * kBatch; }, 90000))
            << stored(message_file) << "\n" << run.mainLog().right(3000).toStdString();
        testenv::processEventsFor(1500);
        EXPECT_EQ(stored(message_file), 2 * kBatch);
        EXPECT_EQ(storedTwice(message_file), 0);
        EXPECT_TRUE(testenv::waitUntil([&] { return notAcknowledged(queue) == 0; }, 30000));
        EXPECT_TRUE(run.running());
        EXPECT_EQ(run.terminate(), 0);
    }

    // A durable queue and a window wider than a batch, so the whole batch reaches the server.
    void startServer(TarvexRun& run, const QString& queue, const QMap<QString, QString>& sqlite = {})
    {
        TarvexRun::Ini ini = run.baseIni(exchange, queue);
        ini["AMQP_SETTINGS"]["DURABLE"] = "true";
        ini["AMQP_SETTINGS"]["PREFETCH"] = "500";
        for (auto it = sqlite.begin(); it != sqlite.end(); ++it)
            ini["SQLITE_CONNECTION"][it.key()] = it.value();
        run.writeIni(ini);
        run.start();
        ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    }
    // Application messages of the test's device, read on a connection of their own each time:
    // a file put back by rename is a new file.
    static qint64 stored(const QString& file)
    {
        SqliteFile db(file);
        return db.scalar(QStringLiteral("SELECT count(*) FROM messages WHERE type=3 AND modem_id=%1").arg(kModem));
    }
    static qint64 storedTwice(const QString& file)
    {
        SqliteFile db(file);
        return db.scalar(QStringLiteral("SELECT count(*) FROM (SELECT payload FROM messages WHERE type IN (1,3) "
                                        "GROUP BY modem_id, type, payload HAVING count(*) > 1)"));
    }
    // Deliveries the broker still holds for the queue, ready or handed over and not acknowledged.
    qint64 notAcknowledged(const QString& queue)
    {
        const QString lines =
            testenv::rabbitmqctl({"list_queues", "-q", "name", "messages_ready", "messages_unacknowledged"});
        for (const QString& line : lines.split('\n')) {
            const QStringList f = line.split(QRegExp("\\s+"), Qt::SkipEmptyParts);
            if (f.size() >= 3 && f[0] == queue)
                return f[1].toLongLong() + f[2].toLongLong();
        }
        return -1;
    }
    // A consistent copy of a database file the server has open, through the engine's backup.
    static void copyDatabase(const QString& from, const QString& to)
    {
        sqlite3* source = nullptr;
        sqlite3* target = nullptr;
        ASSERT_EQ(sqlite3_open_v2(from.toUtf8().constData(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_open(to.toUtf8().constData(), &target), SQLITE_OK);
        sqlite3_busy_timeout(source, 5000);
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
        ASSERT_TRUE(backup);
        EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
        sqlite3_backup_finish(backup);
        sqlite3_close(target);
        sqlite3_close(source);
    }
    static QByteArray bytesOf(const QString& file)
    {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // Writes `bytes` over the file itself (the same file, not a new one).
    static void writeInPlace(const QString& file, const QByteArray& bytes)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.write(bytes), bytes.size());
        ASSERT_TRUE(f.resize(bytes.size()));
    }
    QByteArray anotherDatabase(const QString& file)
    {
        sqlite3* db = nullptr;
        sqlite3_open(file.toUtf8().constData(), &db);
        sqlite3_exec(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); "
                         "INSERT INTO notes (text) VALUES ('another program''s database')",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return bytesOf(file);
    }
};

} // namespace

TEST_F(StorageFiles, NothingIsAcknowledgedWhileAFileIsWrongAndEveryUplinkIsStoredOnceWhenItIsBack)
{
    const Case cases[] = {
        {"main file emptied, put back by rename", false, Break::empty, PutBack::rename_without_restart},
        {"main file overwritten in place by another database, written back in place", false, Break::other_database,
         PutBack::in_place_without_restart},
        {"message file emptied, put back by rename", true, Break::empty, PutBack::rename_without_restart},
        {"main file emptied, put back while the server is stopped", false, Break::empty,
         PutBack::rename_across_a_restart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        breakAndPutBack(c);
    }
}

TEST_F(StorageFiles, ARowATriggerRefusesIsDroppedAloneAndTheRestAcknowledged)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    const QString main_file = run.path("tarvex.db3");
    startServer(run, queue);
    {
        SqliteFile db(main_file);
        storeDevices(db, {kModem}, {});
        // Refuses the application message of one uplink of the batch, by its payload.
        db.exec(QStringLiteral("CREATE TRIGGER refuse_one BEFORE INSERT ON messages "
                               "WHEN NEW.type = 3 AND NEW.payload = x'%1' "
                               "BEGIN SELECT RAISE(ABORT, 'refused row'); END")
                    .arg(QString::fromLatin1(plainFor(kModem, 50).toHex())));
    }
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    publishUplinks(0, kBatch);
    EXPECT_TRUE(pollUntil([&] { return stored(main_file) >= kBatch - 1; }, 30000))
        << run.mainLog().right(3000).toStdString();
    testenv::processEventsFor(1500);
    EXPECT_EQ(stored(main_file), kBatch - 1);
    {
        SqliteFile db(main_file);
        EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM messages WHERE type=1 AND modem_id=%1").arg(kModem)),
                  kBatch)
            << "the uplink's other rows are stored";
    }
    EXPECT_EQ(run.countInLog(QStringLiteral("Dropped message modem_id=%1").arg(kModem)), 1)
        << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(testenv::waitUntil([&] { return notAcknowledged(queue) == 0; }, 30000));
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queue);
}

TEST_F(StorageFiles, StorageThatLosesAcknowledgedMessagesIsNamedAtStart)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    startServer(run, queue, {{"DB_IN_MEMORY_FLAG", "true"}});
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Warning : Storage: DB_IN_MEMORY_FLAG is set")))
        << run.mainLog().left(3000).toStdString();
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queue);
}
