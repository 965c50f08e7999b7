// Every connection at the durable level, read back on both files; a file in WAL converted, and
// one in rollback mode with a stale -wal refused; openings after the first that never create a
// file or a schema; a connection that follows a file put back in place and
// never runs a statement on one that is gone; and the commit marker's rows, one per writer.
#include <QFile>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <future>
#include <thread>

#include "database.h"
#include "exceptions.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"
#include "stale_wal_pair.h"

namespace {

const QString message_file = QStringLiteral("messages.db3");

vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.hw_type = QStringLiteral("METER");
    return d;
}

class DurableConnections : public PluginFixture {
protected:
    QVariantMap withMessageFile() const { return {{"PATH_TO_RAM_DB", path(message_file)}}; }
    // What the opening threw, or empty when it opened.
    QString openingFailure(const QVariantMap& settings)
    {
        try {
            open(settings);
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }
};

} // namespace

TEST_F(DurableConnections, AConnectionOpenedWhileAnotherHoldsTheWriteLockReadsBackExtraOnBothFiles)
{
    open(withMessageFile()); // the files and their schema
    // Another connection commits meanwhile: its lock keeps every other connection from
    // reading the schema, which the level pragma does.
    RawDb writer(path("main.db3"));
    writer.exec("BEGIN EXCLUSIVE");
    auto opened = std::async(std::launch::async, [this] { return open(withMessageFile()); });
    ASSERT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the opening did not meet the lock";
    writer.exec("ROLLBACK");
    std::shared_ptr<SqliteDatabaseDirect> storage = opened.get();
    ASSERT_TRUE(storage);
    EXPECT_EQ(rows_on(*storage, "PRAGMA main.synchronous"), QStringList{"3"});
    EXPECT_EQ(rows_on(*storage, "PRAGMA messages_db.synchronous"), QStringList{"3"});
    EXPECT_EQ(rows_on(*storage, "PRAGMA main.journal_mode"), QStringList{"delete"});
}

TEST_F(DurableConnections, AFileLeftInWalIsConvertedAtTheFirstOpeningAndRefusedWhenItCannotBe)
{
    // A store another program left in write-ahead-log mode: its commits are not the ones the
    // promise is made of.
    open({{"DATABASE", path("made.db3")}}).reset();
    const auto leaveInWal = [this](const QString& file) {
        if (!QFile::exists(file)) {
            ASSERT_TRUE(QFile::copy(path("made.db3"), file));
        }
        RawDb other(file);
        other.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS notes (id INTEGER); INSERT INTO notes VALUES (1)");
    };

    // The process's first opening converts it, keeping what the log held, and says so.
    leaveInWal(path("main.db3"));
    std::shared_ptr<SqliteDatabaseDirect> storage;
    ASSERT_NO_THROW(storage = open());
    EXPECT_EQ(rows_on(*storage, "PRAGMA main.journal_mode"), QStringList{"delete"});
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM notes"), QStringList{"1"});
    const QStringList warnings = storage->OperatorWarnings();
    ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.first().startsWith(path("main.db3") + " was in WAL mode: converted to the rollback journal"))
        << warnings.first().toStdString();
    storage.reset();

    // A later opening refuses a file found in WAL.
    leaveInWal(path("main.db3"));
    QString failure = openingFailure({});
    EXPECT_TRUE(failure.contains(path("main.db3") + ": not used, its commits would not be durable"))
        << failure.toStdString();
    EXPECT_TRUE(failure.contains("journal mode wal")) << failure.toStdString();

    // A first opening refuses a file another connection holds in WAL, and says how to convert it.
    const QString held = path("held.db3");
    leaveInWal(held);
    RawDb holder(held);
    holder.exec("PRAGMA journal_mode=WAL");
    EXPECT_EQ(holder.one("SELECT count(*) FROM notes"), "1");
    failure = openingFailure({{"DATABASE", held}});
    EXPECT_TRUE(failure.startsWith(held + " is in WAL mode and cannot be converted to the rollback journal"))
        << failure.toStdString();
    EXPECT_TRUE(failure.endsWith("sqlite3 " + held + " 'PRAGMA journal_mode=DELETE'")) << failure.toStdString();
}

// A file in rollback journal mode with a -wal beside it: the -wal is left from an earlier
// state. The opening refuses the pair, naming both files and what to do, before the engine
// reads the log: neither file changes, and the file's rows are its own.
TEST_F(DurableConnections, AFileInRollbackModeWithAStaleWalBesideItIsRefusedAndLeftAsItIs)
{
    const struct {
        const char* name;
        QString file;
        bool first; // the process's first opening of the files, else a later one
    } cases[] = {
        {"main file, first opening", path("first.db3"), true},
        {"main file, later opening", path("main.db3"), false},
        {"message file, later opening", path(message_file), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap settings = {{"DATABASE", c.first ? c.file : path("main.db3")},
                                      {"PATH_TO_RAM_DB", path(message_file)}};
        if (!c.first)
            open(settings); // the files and their schema
        ASSERT_NO_FATAL_FAILURE(testenv::makeStaleWalPair(c.file));
        const auto bytes = [](const QString& file) {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QString wal = c.file + "-wal";
        const QByteArray file_before = bytes(c.file);
        const QByteArray wal_before = bytes(wal);
        ASSERT_FALSE(wal_before.isEmpty());

        const QString failure = openingFailure(settings);
        EXPECT_TRUE(failure.startsWith(c.file + " is in rollback journal mode, yet " + wal + " beside it holds "))
            << failure.toStdString();
        EXPECT_TRUE(failure.contains("move " + wal + " aside")) << failure.toStdString();
        EXPECT_EQ(bytes(c.file), file_before);
        EXPECT_EQ(bytes(wal), wal_before);

        // Set aside, the file's own rows are there: row 1 stays deleted, row 3 stays written.
        ASSERT_TRUE(QFile::rename(wal, wal + ".checked"));
        EXPECT_EQ(RawDb(c.file).rows("SELECT id FROM notes ORDER BY id"), (QStringList{"2", "3"}));
    }
}

// Another connection of the process reads the file while a stale -wal turns up beside it: the
// refusal reads the file's header without dropping the reader's lock (closing any descriptor of
// a file drops every lock the process holds on it, which would let another program write
// under the reader).
TEST_F(DurableConnections, RefusingAStaleWalLeavesTheProcesssLocksOnTheFileInPlace)
{
    const QString file = path("main.db3");
    ASSERT_NO_FATAL_FAILURE(testenv::makeStaleWalPair(file));
    const QString wal = file + "-wal";
    ASSERT_TRUE(QFile::rename(wal, wal + ".aside"));
    RawDb reader(file);
    reader.exec("BEGIN; SELECT count(*) FROM notes"); // holds the file's shared lock
    ASSERT_TRUE(QFile::rename(wal + ".aside", wal));

    EXPECT_TRUE(openingFailure({{"DATABASE", file}}).startsWith(file + " is in rollback journal mode"));

    // A lock of this descriptor's own conflicts with the process's record locks (it is kept
    // open to the end: its closing would drop them too).
    const int fd = ::open(file.toLocal8Bit().constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock asked = {};
    asked.l_type = F_WRLCK;
    asked.l_whence = SEEK_SET;
    asked.l_start = 0x40000002; // the engine's shared-lock bytes
    asked.l_len = 510;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &asked), 0);
    EXPECT_EQ(asked.l_type, F_RDLCK) << "the reader's shared lock is gone";
    ::close(fd);
}

TEST_F(DurableConnections, ALaterOpeningCreatesNoFileAndNoSchema)
{
    struct Case {
        const char* name;
        const char* file;                 // broken after the first opening
        bool remove;                      // else emptied
        const char* says;
    };
    const Case cases[] = {
        {"main file removed", "main.db3", true, "a database file missing while the server runs is not created afresh"},
        {"main file emptied", "main.db3", false, "holds no radiomodems table"},
        {"message file removed", "messages.db3", true, "a message file missing while the server runs is not created afresh"},
        {"message file emptied", "messages.db3", false, "holds no messages table"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QString::number(++run) + "-";
        const QVariantMap settings{{"DATABASE", path(prefix + "main.db3")},
                                   {"PATH_TO_RAM_DB", path(prefix + "messages.db3")}};
        open(settings);
        const QString broken = path(prefix + c.file);
        if (c.remove)
            ASSERT_TRUE(QFile::remove(broken));
        else
            ASSERT_TRUE(QFile(broken).resize(0));

        const QString failure = openingFailure(settings);
        EXPECT_TRUE(failure.contains(broken)) << failure.toStdString();
        EXPECT_TRUE(failure.contains(c.says)) << failure.toStdString();
        if (c.remove)
            EXPECT_FALSE(QFile::exists(broken));
        else
            EXPECT_EQ(QFile(broken).size(), 0);
    }
}

TEST_F(DurableConnections, EachWriterMarksItsOwnRowInEveryFileATransactionWritesAndOnlyThere)
{
    auto storage = open(withMessageFile());
    auto other = open(withMessageFile()); // another writer on the same files
    ASSERT_NE(storage->writer(), other->writer());
    RawDb main_file(path("main.db3"));
    RawDb messages(path(message_file));
    const auto marks = [&](SqliteDatabaseDirect& writer) {
        const QString row = QStringLiteral("SELECT mark FROM commit_marker WHERE id=%1").arg(writer.writer());
        return main_file.rows(row).join(",") + "/" + messages.rows(row).join(",");
    };
    struct Case {
        const char* name;
        std::function<void()> write;
        bool commit;
        const char* marks_after;
    };
    const Case cases[] = {
        {"messages only", [&] { storage->CreateUltrRepository(admin())->AddMessages({sample_message(1, 10, EntryType::ULAPP, "a")}); },
         true, "/1"},
        {"a device only", [&] { storage->CreateDevRepository(admin())->CreateDevice(device(1)); }, true, "2/1"},
        {"both files",
         [&] {
             storage->CreateUltrRepository(admin())->AddMessages({sample_message(1, 20, EntryType::ULAPP, "b")});
             storage->CreateDevRepository(admin())->CreateDevice(device(2));
         },
         true, "3/3"},
        {"rolled back", [&] { storage->CreateDevRepository(admin())->CreateDevice(device(3)); }, false, "3/3"},
        {"nothing written", [] {}, true, "3/3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage->BeginTransaction();
        c.write();
        if (c.commit)
            EXPECT_EQ(storage->CommitTransaction().state, CommitOutcome::State::durable);
        else
            storage->RollbackTransaction();
        EXPECT_EQ(marks(*storage), c.marks_after);
    }
    // The other writer's commit leaves this writer's rows as they are.
    other->BeginTransaction();
    other->CreateDevRepository(admin())->CreateDevice(device(4));
    EXPECT_EQ(other->CommitTransaction().state, CommitOutcome::State::durable);
    EXPECT_EQ(marks(*other), "1/");
    EXPECT_EQ(marks(*storage), "3/3");
}

TEST_F(DurableConnections, AWritersRowsGoAtItsCloseAndRowsUntouchedForLongAtTheFirstOpening)
{
    // A file of an older server: its marker without the time column, its one row id 0.
    open({{"DATABASE", path("older.db3")}}).reset();
    {
        RawDb older(path("older.db3"));
        older.exec("DROP TABLE commit_marker; CREATE TABLE commit_marker ('id' INTEGER PRIMARY KEY, 'mark' INTEGER NOT NULL);"
                   "INSERT INTO commit_marker VALUES (0, 77)");
    }
    ASSERT_TRUE(QFile::copy(path("older.db3"), path("main.db3")));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 long_ago = now - CommitSettling::abandoned_mark_age_s - 60;
    {
        auto first = open();
        RawDb main_file(path("main.db3"));
        EXPECT_EQ(main_file.rows("SELECT id, mark, written FROM commit_marker"), QStringList{"0|77|0"})
            << "an older server's row keeps working";
        first->BeginTransaction();
        first->CreateDevRepository(admin())->CreateDevice(device(1));
        EXPECT_EQ(first->CommitTransaction().state, CommitOutcome::State::durable);
        EXPECT_EQ(main_file.one(QStringLiteral("SELECT count(*) FROM commit_marker WHERE id=%1").arg(first->writer())),
                  "1");
        // Writers that ended without their close: one long ago, one a while ago.
        main_file.exec(QStringLiteral("INSERT INTO commit_marker VALUES (11, 1, %1), (12, 1, %2)")
                           .arg(long_ago)
                           .arg(now - 3600));
    }
    RawDb main_file(path("main.db3"));
    EXPECT_EQ(main_file.rows("SELECT id FROM commit_marker ORDER BY id"), (QStringList{"0", "11", "12"}))
        << "the writer's row went at its close";

    // The process's first opening of the file (the one above was of another name).
    open({{"DATABASE", QStringLiteral("file:") + path("main.db3")}});
    EXPECT_EQ(main_file.rows("SELECT id FROM commit_marker ORDER BY id"), (QStringList{"0", "12"}));
}

TEST_F(DurableConnections, AConnectionFollowsAFilePutBackBeforeItIsUsedAndNeverTakesTheNewFilesJournal)
{
    // A command's connection, opened on the file that is then moved away.
    auto storage = open();
    vantri_dev_model d = device(7);
    d.hw_type = QStringLiteral("MOVED AWAY");
    storage->CreateDevRepository(admin())->CreateDevice(d);
    ASSERT_TRUE(QFile::copy(path("main.db3"), path("copy.db3")));
    RawDb(path("copy.db3")).exec("UPDATE radiomodems SET hw_type='PUT BACK' WHERE id=7");
    ASSERT_EQ(std::rename(path("main.db3").toUtf8().constData(), path("moved.db3").toUtf8().constData()), 0);
    ASSERT_EQ(std::rename(path("copy.db3").toUtf8().constData(), path("main.db3").toUtf8().constData()), 0);

    // Another writer of the file put back is in the middle of a transaction: its journal,
    // under the file's name, is one the moved-away file's connection would take for a hot
    // journal of its own (its writes reach the journal at once, unsynced).
    RawDb writer(path("main.db3"));
    writer.exec("PRAGMA synchronous=OFF; BEGIN IMMEDIATE; UPDATE radiomodems SET hw_type='WRITTEN' WHERE id=7");
    ASSERT_TRUE(QFile::exists(path("main.db3-journal")));

    EXPECT_EQ(storage->CreateDevRepository(admin())->GetDevice(7).hw_type, "PUT BACK") << "read the file put back";
    EXPECT_TRUE(QFile::exists(path("main.db3-journal"))) << "the other writer's journal was played back elsewhere";
    EXPECT_EQ(sqlite3_exec(writer.handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(writer.handle());
    EXPECT_EQ(RawDb(path("moved.db3")).one("SELECT hw_type FROM radiomodems WHERE id=7"), "MOVED AWAY");
    EXPECT_EQ(storage->CreateDevRepository(admin())->GetDevice(7).hw_type, "WRITTEN");
    d.hw_type = QStringLiteral("WRITTEN BY THE COMMAND");
    storage->CreateDevRepository(admin())->UpdateDevice(d);
    EXPECT_EQ(RawDb(path("main.db3")).one("SELECT hw_type FROM radiomodems WHERE id=7"), "WRITTEN BY THE COMMAND");
}

TEST_F(DurableConnections, AConnectionWhoseFileIsGoneKeepsNothingOpenAndCreatesNothing)
{
    auto storage = open(withMessageFile());
    storage->CreateDevRepository(admin())->CreateDevice(device(7));
    ASSERT_TRUE(QFile::copy(path("main.db3"), path("copy.db3")));
    ASSERT_TRUE(QFile::remove(path("main.db3")));

    try {
        storage->CreateDevRepository(admin())->GetDevice(7);
        FAIL() << "read a file that is gone";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(path("main.db3"))) << e.what();
    }
    EXPECT_FALSE(QFile::exists(path("main.db3"))) << "a file missing while the server runs is not created afresh";

    EXPECT_FALSE(storage->connection()) << "a connection stays open on a file that is gone";

    ASSERT_EQ(std::rename(path("copy.db3").toUtf8().constData(), path("main.db3").toUtf8().constData()), 0);
    EXPECT_EQ(storage->CreateDevRepository(admin())->GetDevice(7).modem_id, 7u);
    EXPECT_EQ(rows_on(*storage, "PRAGMA messages_db.synchronous"), QStringList{"3"}) << "attached again, at the level";
    storage->CreateUltrRepository(admin())->AddMessages({sample_message(7, 1000, EntryType::ULAPP, "x")});
    EXPECT_EQ(RawDb(path(message_file)).one("SELECT count(*) FROM messages"), "1");
}
