// The real server and broker with storage files that break under it: the main file emptied,
// the main file overwritten in place by another database, the message file emptied. While a
// file is wrong no station message is acknowledged (they wait on the broker, none is dropped);
// once the file is put back, without a restart or across one, every uplink is stored once. A
// row a trigger refuses is still dropped alone. The commands follow a main file removed and
// put back: they read and write the file put back. A file left in WAL is converted at start,
// one in rollback mode with a stale -wal beside it is refused at start and never read when the
// -wal comes while the server runs (the uplinks wait until it is moved aside), one in WAL with
// another database's log beside it is refused at start, and so are a store with another
// database's hot journal beside it and another program's database named as the store, each
// left as it is; a plug-in of another interface version is refused at start, a file in the plug-in's place
// that is none is named with the loader's reason, and the server names, at start, storage that
// keeps messages in memory. A command's error answer during a storage fault names no server
// path; the main log keeps it.
#include "hot_journal.h"
#include "server_with_clients.h"
#include "stale_wal_pair.h"
#include "wal_writer.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <sqlite3.h>

using namespace stationlink;

namespace {

const quint32 kModem = 0x00F10001;
const int kBatch = 100;

// Application messages of the test's device, read on a connection of their own each time: a
// file put back by rename is a new file.
qint64 stored(const QString& file)
{
    SqliteFile db(file);
    return db.scalar(QStringLiteral("SELECT count(*) FROM messages WHERE type=3 AND modem_id=%1").arg(kModem));
}

qint64 storedTwice(const QString& file)
{
    SqliteFile db(file);
    return db.scalar(QStringLiteral("SELECT count(*) FROM (SELECT payload FROM messages WHERE type IN (1,3) "
                                    "GROUP BY modem_id, type, payload HAVING count(*) > 1)"));
}

// A consistent copy of a database file the server has open, through the engine's backup.
void copyDatabase(const QString& from, const QString& to)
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
            // The stop names what it could not write, and says so in its status: the uplinks come
            // again from the broker.
            EXPECT_EQ(run.terminate(), 2);
            EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Not stored at the stop: ")))
                << run.mainLog().right(3000).toStdString();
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
    // A first run of the server, which makes the schema, then stopped.
    void makeSchema(TarvexRun& run, const QString& queue)
    {
        startServer(run, queue);
        ASSERT_EQ(run.terminate(), 0);
    }
    // Runs the server to its end, which must be a failed start; its one "Critical error" line.
    static QString refusedAtStart(TarvexRun& run)
    {
        EXPECT_NE(run.runToEnd({}, 60000), 0);
        const QStringList critical = run.mainLog().split('\n').filter(QStringLiteral("Critical error"));
        EXPECT_EQ(critical.size(), 1) << run.mainLog().right(3000).toStdString();
        return critical.value(0);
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
    static QByteArray bytesOf(const QString& file)
    {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // Writes `bytes` over the file itself (the same file, not a new one), or into a new file.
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

TEST_F(StorageFiles, AFileLeftInWalIsConvertedAtStartAndItsUplinksStored)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    const QString main_file = run.path("tarvex.db3");
    ASSERT_NO_FATAL_FAILURE(makeSchema(run, queue));
    {
        SqliteFile db(main_file);
        db.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        storeDevices(db, {kModem}, {});
    }
    run.start();
    // The log goes on from the first run.
    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(QStringLiteral("Rabbit consume")) >= 2; }, 20000))
        << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Warning : Storage: %1 was in WAL mode").arg(main_file)))
        << run.mainLog().right(3000).toStdString();
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    publishUplinks(0, kBatch);
    EXPECT_TRUE(pollUntil([&] { return stored(main_file) == kBatch; }, 30000))
        << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(run.terminate(), 0);
    EXPECT_EQ(SqliteFile(main_file).rows(QStringLiteral("PRAGMA journal_mode")), QStringList{"delete"});
    EXPECT_EQ(storedTwice(main_file), 0);
    broker->deleteQueue(queue);
}

// A main file in rollback journal mode with a -wal beside it, left from an earlier state: the
// server does not start, its line names both files and what to do, and neither file changes.
TEST_F(StorageFiles, AMainFileWithAStaleWalBesideItIsRefusedAtStartAndLeftAsItIs)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    const QString main_file = run.path("tarvex.db3");
    const QString wal = main_file + "-wal";
    ASSERT_NO_FATAL_FAILURE(makeSchema(run, queue));
    ASSERT_NO_FATAL_FAILURE(testenv::makeStaleWalPair(main_file));
    const QByteArray file_before = bytesOf(main_file);
    const QByteArray wal_before = bytesOf(wal);

    const QString critical = refusedAtStart(run);
    EXPECT_TRUE(critical.contains(main_file + " is in rollback journal mode, yet " + wal + " beside it holds"))
        << critical.toStdString();
    EXPECT_TRUE(critical.contains("move " + wal + " aside")) << critical.toStdString();
    EXPECT_FALSE(run.mainLog().contains("was in WAL mode")) << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(bytesOf(main_file), file_before);
    EXPECT_EQ(bytesOf(wal), wal_before);

    // Set aside, the file's own rows are there: row 1 stays deleted, row 3 stays written.
    ASSERT_TRUE(QFile::rename(wal, wal + ".checked"));
    EXPECT_EQ(SqliteFile(main_file).rows("SELECT id FROM notes ORDER BY id"), (QStringList{"2", "3"}));
    broker->deleteQueue(queue);
}

// A -wal put beside the running server's file, an operator restoring a copy with its log: the
// server never reads it. The stored rows stay as they were, the uplinks sent meanwhile wait
// unacknowledged, and once the -wal is moved aside they are stored once, without a restart.
TEST_F(StorageFiles, AStaleWalPutBesideTheRunningServersFileIsNeverReadAndItsUplinksWaitUntilItIsMovedAside)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    const QString main_file = run.path("tarvex.db3");
    const QString wal = main_file + "-wal";
    struct DeleteQueue {
        RawAmqp& broker;
        QString queue;
        ~DeleteQueue() { broker.deleteQueue(queue); }
    } delete_queue{*broker, queue};
    startServer(run, queue);
    {
        SqliteFile db(main_file);
        storeDevices(db, {kModem}, {});
        db.exec(QStringLiteral("UPDATE radiomodems SET hw_type='CURRENT' WHERE id=%1").arg(kModem));
    }
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    publishUplinks(0, kBatch);
    ASSERT_TRUE(pollUntil([&] { return stored(main_file) == kBatch; }, 30000)) << run.mainLog().right(3000).toStdString();
    testenv::processEventsFor(3000); // the device states of the batch stored too

    // The log of a copy in which the device is older, put beside the file.
    const QString copy = run.path("copy.db3");
    copyDatabase(main_file, copy);
    QByteArray stale;
    {
        testenv::WalWriter older(copy);
        older.exec(QStringLiteral("UPDATE radiomodems SET hw_type='OLDER' WHERE id=%1").arg(kModem));
        stale = older.log();
    }
    ASSERT_NO_FATAL_FAILURE(writeInPlace(wal, stale));
    testenv::processEventsFor(500); // a commit under way when it came ends
    const QByteArray file_before = bytesOf(main_file);

    // No connection of the test's own while the -wal is there: the engine would read it.
    publishUplinks(kBatch, 2 * kBatch);
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Storage refuses writes"), 60000)) << run.mainLog().right(3000).toStdString();
    const QString said = main_file + QStringLiteral(" is in rollback journal mode, yet ") + wal + " beside it holds";
    const int lines_at_first = run.countInLog(said);
    EXPECT_GE(lines_at_first, 1) << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(run.mainLog().contains("move " + wal + " aside")) << run.mainLog().right(3000).toStdString();
    testenv::processEventsFor(5000); // the whole batch reaches the server and waits, retried meanwhile
    EXPECT_EQ(notAcknowledged(queue), kBatch) << "acknowledged while the -wal was beside the file";
    EXPECT_EQ(bytesOf(main_file), file_before);
    EXPECT_EQ(bytesOf(wal), stale);
    EXPECT_EQ(run.countInLog(said), lines_at_first) << "a line for each retry";
    EXPECT_FALSE(run.mainLog().contains(QStringLiteral("malformed"))) << run.mainLog().right(3000).toStdString();

    ASSERT_TRUE(QFile::rename(wal, wal + ".aside"));
    EXPECT_TRUE(pollUntil([&] { return stored(main_file) >= 2 * kBatch; }, 90000))
        << run.mainLog().right(3000).toStdString();
    testenv::processEventsFor(1500);
    EXPECT_EQ(stored(main_file), 2 * kBatch);
    EXPECT_EQ(storedTwice(main_file), 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return notAcknowledged(queue) == 0; }, 30000));
    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.terminate(), 0);
    SqliteFile db(main_file);
    EXPECT_EQ(db.rows(QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(kModem)), QStringList{"CURRENT"});
    EXPECT_EQ(bytesOf(wal + ".aside"), stale);
}

// A file in WAL mode with another database's log beside it: the server does not start, its
// line names both files, and neither file changes; with the log moved aside it starts on the
// file's own rows.
TEST_F(StorageFiles, AFileInWalWithAnotherDatabasesLogBesideItIsRefusedAtStartAndLeftAsItIs)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    const QString main_file = run.path("tarvex.db3");
    const QString wal = main_file + "-wal";
    ASSERT_NO_FATAL_FAILURE(makeSchema(run, queue));
    {
        SqliteFile db(main_file);
        storeDevices(db, {kModem}, {});
        db.exec(QStringLiteral("PRAGMA journal_mode=WAL")); // its log goes at the close
    }
    QByteArray other_log;
    {
        testenv::WalWriter other(run.path("other.db3"));
        other.exec(QStringLiteral("CREATE TABLE notes (id INTEGER PRIMARY KEY); INSERT INTO notes VALUES (1)"));
        other_log = other.log();
    }
    ASSERT_NO_FATAL_FAILURE(writeInPlace(wal, other_log));
    const QByteArray file_before = bytesOf(main_file);

    const QString critical = refusedAtStart(run);
    EXPECT_TRUE(critical.contains(main_file + " is in WAL mode, yet " + wal + " beside it is not its log"))
        << critical.toStdString();
    EXPECT_TRUE(critical.contains("move " + wal + " aside")) << critical.toStdString();
    EXPECT_FALSE(run.mainLog().contains("was in WAL mode")) << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(bytesOf(main_file), file_before);
    EXPECT_EQ(bytesOf(wal), other_log);

    ASSERT_TRUE(QFile::rename(wal, wal + ".checked"));
    run.start();
    // The log goes on from the first run.
    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(QStringLiteral("Rabbit consume")) >= 2; }, 20000))
        << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Loaded 1 devices"))) << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queue);
}

// A store with another database's hot journal beside it (files of two stores restored together):
// the server does not start, its line names both files, and neither changes; with the journal
// moved aside it starts on the store's own rows.
TEST_F(StorageFiles, AStoreWithAnotherDatabasesHotJournalBesideItIsRefusedAtStartAndLeftAsItIs)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    const QString main_file = run.path("tarvex.db3");
    const QString journal = main_file + "-journal";
    ASSERT_NO_FATAL_FAILURE(makeSchema(run, queue));
    {
        SqliteFile db(main_file);
        storeDevices(db, {kModem}, {});
    }
    const QString other = run.path("other.db3");
    anotherDatabase(other);
    const QByteArray other_journal = testenv::hotJournalOf(other, QStringLiteral("CREATE TABLE more (x)")).journal;
    ASSERT_NO_FATAL_FAILURE(writeInPlace(journal, other_journal));
    const QByteArray file_before = bytesOf(main_file);

    const QString critical = refusedAtStart(run);
    EXPECT_TRUE(critical.contains(main_file + " has a journal beside it, " + journal + ", that is not its own"))
        << critical.toStdString();
    EXPECT_TRUE(critical.contains("move " + journal + " aside")) << critical.toStdString();
    EXPECT_EQ(bytesOf(main_file), file_before);
    EXPECT_EQ(bytesOf(journal), other_journal);

    ASSERT_TRUE(QFile::rename(journal, journal + ".checked"));
    run.start();
    // The log goes on from the first run.
    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(QStringLiteral("Rabbit consume")) >= 2; }, 20000))
        << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Loaded 1 devices"))) << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queue);
}

// Another program's database named as the store: the server does not start, its line names the
// file, and the file does not change (no store is made in it).
TEST_F(StorageFiles, AnotherProgramsDatabaseNamedAsTheStoreIsRefusedAtStartAndLeftAsItIs)
{
    TarvexRun run;
    const QString main_file = run.path("tarvex.db3");
    const QByteArray file_before = anotherDatabase(main_file);
    run.writeIni(run.baseIni(exchange, queueName("ul")));

    const QString critical = refusedAtStart(run);
    EXPECT_TRUE(critical.contains(main_file + " holds a database without a radiomodems table: it is not a store"))
        << critical.toStdString();
    EXPECT_EQ(bytesOf(main_file), file_before);
}

TEST_F(StorageFiles, AFileAnotherProcessHoldsInWalIsRefusedAtStartWithHowToConvertIt)
{
    TarvexRun run;
    const QString queue = queueName("ul");
    const QString main_file = run.path("tarvex.db3");
    ASSERT_NO_FATAL_FAILURE(makeSchema(run, queue));
    SqliteFile holder(main_file);
    holder.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    holder.scalar(QStringLiteral("SELECT count(*) FROM radiomodems"));

    const QString critical = refusedAtStart(run);
    EXPECT_TRUE(critical.contains(main_file)) << critical.toStdString();
    EXPECT_TRUE(critical.contains(QStringLiteral("sqlite3 %1 'PRAGMA journal_mode=DELETE'").arg(main_file)))
        << critical.toStdString();
    broker->deleteQueue(queue);
}

TEST_F(StorageFiles, APluginOfAnotherInterfaceVersionIsRefusedAtStartByOneLineNamingBoth)
{
    TarvexRun run;
    // A plug-in built against the interface before this one.
    ASSERT_TRUE(QDir(run.dir()).mkpath(QStringLiteral("plugins")));
    ASSERT_TRUE(QFile::copy(testenv::binaryDir() + QStringLiteral("/test_plugins/storax_test_archaic.so"),
                            run.path(QStringLiteral("plugins/storax_sqlite.so"))));
    TarvexRun::Ini ini = run.baseIni(exchange, queueName("ul"));
    ini["DBMAN"]["PLUGIN_PATH"] = run.path(QStringLiteral("plugins"));
    run.writeIni(ini);

    const QString critical = refusedAtStart(run);
    EXPECT_TRUE(critical.contains(QStringLiteral("1.4_1536"))) << critical.toStdString();
    EXPECT_TRUE(critical.contains(QStringLiteral("1.4_1539"))) << critical.toStdString();
}

// A file in the plug-in's place that is no plug-in: the start fails, and the main log says the
// file exists and is not a storage plug-in of this program, with the loader's reason.
TEST_F(StorageFiles, AFileInThePluginsPlaceThatIsNoPluginIsNamedWithTheLoadersReason)
{
    const struct {
        const char* name;
        const char* library; // a library of the loading tests copied into the place, or none: empty
    } cases[] = {
        {"a library that is no plug-in", "storax_test_not_plugin.so"},
        {"an empty file", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TarvexRun run;
        const QString place = run.path(QStringLiteral("plugins/storax_sqlite.so"));
        ASSERT_TRUE(QDir(run.dir()).mkpath(QStringLiteral("plugins")));
        if (c.library)
            ASSERT_TRUE(QFile::copy(testenv::binaryDir() + QStringLiteral("/test_plugins/") + c.library, place));
        else
            ASSERT_TRUE(QFile(place).open(QIODevice::WriteOnly));
        TarvexRun::Ini ini = run.baseIni(exchange, queueName("ul"));
        ini["DBMAN"]["PLUGIN_PATH"] = run.path(QStringLiteral("plugins"));
        run.writeIni(ini);

        const QString critical = refusedAtStart(run);
        const QString said = place + QStringLiteral(" exists and is not a storage plug-in of this program: ");
        EXPECT_TRUE(critical.contains(said)) << critical.toStdString();
        EXPECT_GT(critical.size() - critical.indexOf(said) - said.size(), 5) << "the loader's reason";
        EXPECT_FALSE(critical.contains(QStringLiteral("not exists"))) << critical.toStdString();
    }
}

namespace {

// A device that commands read and write, and that no uplink changes.
const quint32 kCommanded = 0x00F10002;

class StorageFilesAndCommands : public ServerWithClients {
protected:
    QJsonObject deviceRead()
    {
        const QJsonObject reply =
            call({{"msg_type", "device"}, {"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kCommanded)}}});
        return reply.value("data").toArray().at(0).toObject();
    }
    void publishUplinks(int from, int to)
    {
        for (int n = from; n < to; ++n)
            publish(uplink(kModem, &kKey, n, false, plainFor(kModem, n)));
    }
};

} // namespace

TEST_F(StorageFilesAndCommands, CommandsReadAndWriteTheMainFilePutBackAfterItWasRemoved)
{
    const int batch = 20;
    ASSERT_NO_FATAL_FAILURE(startWith([](SqliteFile& db) {
        storeDevices(db, {kModem}, {kCommanded});
        db.exec(QStringLiteral("UPDATE radiomodems SET hw_type='ORIGINAL', protocol='ORIGINAL' WHERE id=%1")
                    .arg(kCommanded));
        db.exec(QStringLiteral("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)"));
    }));
    const QString main_file = run.path(QStringLiteral("tarvex.db3"));
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    publishUplinks(0, batch);
    ASSERT_TRUE(pollUntil([&] { return stored(main_file) == batch; }, 30000)) << run.mainLog().right(3000).toStdString();
    ASSERT_EQ(deviceRead().value("hw_type").toString(), "ORIGINAL") << "a command's connection is open on the file";

    // The main file removed, and a copy of it with the device changed put back in its place.
    const QString copy = run.path(QStringLiteral("copy.db3"));
    copyDatabase(main_file, copy);
    SqliteFile(copy).exec(
        QStringLiteral("UPDATE radiomodems SET hw_type='COPY', protocol='COPY' WHERE id=%1").arg(kCommanded));
    ASSERT_TRUE(QFile::remove(main_file));
    ASSERT_EQ(std::rename(copy.toUtf8().constData(), main_file.toUtf8().constData()), 0);

    EXPECT_EQ(deviceRead().value("hw_type").toString(), "COPY") << "read the file that was removed";

    // A command that writes storage itself.
    const QStringList first = SqliteFile(main_file).rows(
        QStringLiteral("SELECT time_detected, station_id, iterator FROM messages WHERE type=3 AND modem_id=%1 "
                       "ORDER BY id LIMIT 1")
            .arg(kModem));
    ASSERT_EQ(first.size(), 1);
    const QStringList f = first.first().split('|');
    const QJsonObject deleted = call({{"msg_type", "deletemessage"},
                                      {"api_key", "adm"},
                                      {"modem_id", qint64(kModem)},
                                      {"type", 3},
                                      {"time_detected", f[0].toLongLong()},
                                      {"station_id", f[1].toLongLong()},
                                      {"iter", f[2].toLongLong()}});
    EXPECT_EQ(deleted.value("data").toObject(), (QJsonObject{{"result", true}}))
        << QJsonDocument(deleted).toJson().toStdString();
    EXPECT_EQ(stored(main_file), batch - 1);

    // A device write: stored into the file put back through the engine, whose own model of the
    // device holds the fields the write does not name.
    const QJsonObject written =
        call({{"msg_type", "device_write"},
              {"api_key", "adm"},
              {"device_array", QJsonArray{QJsonObject{{"modem_id", qint64(kCommanded)}, {"hw_type", "WRITTEN"}}}}});
    EXPECT_EQ(written.value("data").toObject(), (QJsonObject{{"result", true}}))
        << QJsonDocument(written).toJson().toStdString();
    const QString commanded = QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(kCommanded);
    EXPECT_TRUE(pollUntil([&] { return SqliteFile(main_file).rows(commanded) == QStringList{"WRITTEN"}; }, 30000))
        << SqliteFile(main_file).rows(commanded).join(',').toStdString() << "\n"
        << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(deviceRead().value("hw_type").toString(), "WRITTEN");

    // Uplinks go on into the file put back, each stored once.
    publishUplinks(batch, 2 * batch);
    EXPECT_TRUE(pollUntil([&] { return stored(main_file) == 2 * batch - 1; }, 60000))
        << stored(main_file) << "\n" << run.mainLog().right(3000).toStdString();
    testenv::processEventsFor(1500);
    EXPECT_EQ(stored(main_file), 2 * batch - 1);
    EXPECT_EQ(storedTwice(main_file), 0);
}

// While the main file is gone, a command is answered an error on both roads that names no
// path of the server; the main log keeps the whole text with the path.
TEST_F(StorageFilesAndCommands, AnErrorAnswerDuringAStorageFaultNamesNoServerPathAndTheLogKeepsIt)
{
    ASSERT_NO_FATAL_FAILURE(startWith([](SqliteFile& db) {
        storeDevices(db, {}, {kCommanded});
        db.exec(QStringLiteral("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)"));
    }));
    const QString main_file = run.path(QStringLiteral("tarvex.db3"));
    ASSERT_EQ(deviceRead().value("modem_id").toDouble(), double(kCommanded)) << "a command's connection is open on the file";
    const QString aside = run.path(QStringLiteral("aside.db3"));
    ASSERT_EQ(std::rename(main_file.toUtf8().constData(), aside.toUtf8().constData()), 0);

    const QJsonObject broker =
        call({{"msg_type", "device"}, {"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kCommanded)}}});
    const auto [status, body] = http("GET", QStringLiteral("/api/messages?api_key=adm&limit=5"));
    const struct {
        const char* road;
        bool error;
        QString text;
    } answers[] = {
        {"broker", broker.value("msg_type").toString() == "error", broker.value("data").toString()},
        {"HTTP", status == 500, QString::fromUtf8(body)},
    };
    for (const auto& a : answers) {
        EXPECT_TRUE(a.error) << a.road << ": " << a.text.toStdString();
        EXPECT_TRUE(a.text.contains(QStringLiteral("tarvex.db3"))) << a.road << ": " << a.text.toStdString();
        EXPECT_FALSE(a.text.contains(run.dir())) << a.road << ": " << a.text.toStdString();
        EXPECT_FALSE(a.text.contains(QStringLiteral("/tarvex.db3"))) << a.road << ": " << a.text.toStdString();
    }
    EXPECT_GE(run.countInLog(QStringLiteral("A command failed: ") + main_file), 2)
        << run.mainLog().right(3000).toStdString();

    ASSERT_EQ(std::rename(aside.toUtf8().constData(), main_file.toUtf8().constData()), 0);
    EXPECT_EQ(deviceRead().value("modem_id").toDouble(), double(kCommanded)) << "the file put back is read";
}
