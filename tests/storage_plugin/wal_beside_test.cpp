// Write-ahead logs beside the plug-in's files that are not the files' own. A -wal put beside a
// file in rollback journal mode while a connection is open is never shown to SQLite: every
// transaction is refused, as a condition of storage, with a text naming both files, the file
// stays as it was (at the connection's close too), and once the -wal is moved aside the same
// connection reads and writes again. A file with no database and a -wal beside it is refused
// at the opening. A file in WAL mode whose -wal is another database's, of another page size,
// or an older log than its index last held is refused at the first opening, both files as
// they were; its own log is converted.
#include <QFile>
#include <functional>

#include "exceptions.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"
#include "stale_wal_pair.h"
#include "wal_writer.h"

namespace {

vantri_dev_model device(quint32 id, const QString& hw_type = QStringLiteral("METER"))
{
    vantri_dev_model d;
    d.modem_id = id;
    d.hw_type = hw_type;
    return d;
}

QByteArray bytesOf(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The failure `work` throws: its text and whether storage called it a condition of its own.
struct Failure {
    bool thrown = false;
    QString text;
    bool storages_own = false;
};

template <class Work>
Failure failureOf(Work work)
{
    Failure f;
    try {
        work();
    } catch (const db_general_error& e) {
        f = {true, QString::fromUtf8(e.what()), e.kind() == storage_failure::condition};
    } catch (const std::exception& e) {
        f = {true, QString::fromUtf8(e.what()), false};
    }
    return f;
}

class WalBeside : public PluginFixture {
protected:
    // The main and message files of one case, named apart from the other cases'.
    QVariantMap files(const QString& prefix) const
    {
        return {{"DATABASE", path(prefix + "main.db3")}, {"PATH_TO_RAM_DB", path(prefix + "messages.db3")}};
    }
    QString openingFailure(const QVariantMap& settings)
    {
        return failureOf([&] { open(settings); }).text;
    }
};

} // namespace

TEST_F(WalBeside, AStaleWalPutBesideAnOpenFileIsNeverShownToSqliteAndTheConnectionGoesOnOnceItIsGone)
{
    const struct {
        const char* name;
        const char* file;
        // A write through the connection, a read, and a write after the -wal is gone.
        std::function<void(SqliteDatabaseDirect&)> write, read, write_after;
        const char* expected_after; // devices/messages stored then
    } cases[] = {
        {"main file", "main.db3",
         [](SqliteDatabaseDirect& s) { s.CreateDevRepository(admin())->CreateDevice(device(8)); },
         [](SqliteDatabaseDirect& s) { s.CreateDevRepository(admin())->GetDevice(7); },
         [](SqliteDatabaseDirect& s) { s.CreateDevRepository(admin())->CreateDevice(device(9)); }, "2/1"},
        {"message file", "messages.db3",
         [](SqliteDatabaseDirect& s) {
             s.CreateUltrRepository(admin())->AddMessages({sample_message(7, 2000, EntryType::ULAPP, "b")});
         },
         [](SqliteDatabaseDirect& s) {
             s.CreateUltrRepository(admin())->GetMessages(QDateTime::fromSecsSinceEpoch(0),
                                                           QDateTime::fromSecsSinceEpoch(5000), {7}, {}, {}, 10, true,
                                                           false);
         },
         [](SqliteDatabaseDirect& s) {
             s.CreateUltrRepository(admin())->AddMessages({sample_message(7, 3000, EntryType::ULAPP, "c")});
         },
         "1/2"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QString::number(++run) + "-";
        auto storage = open(files(prefix));
        storage->CreateDevRepository(admin())->CreateDevice(device(7));
        storage->CreateUltrRepository(admin())->AddMessages({sample_message(7, 1000, EntryType::ULAPP, "a")});

        const QString file = path(prefix + c.file);
        const QString wal = file + "-wal";
        ASSERT_NO_FATAL_FAILURE(testenv::makeStaleWalPair(file)); // the file holds notes 2 and 3
        const QByteArray file_before = bytesOf(file);
        const QByteArray wal_before = bytesOf(wal);

        for (const auto& use : {c.write, c.read}) {
            const Failure f = failureOf([&] { use(*storage); });
            EXPECT_TRUE(f.thrown) << "the file was used with the -wal beside it";
            EXPECT_TRUE(f.storages_own) << f.text.toStdString();
            EXPECT_TRUE(f.text.contains(file + " is in rollback journal mode, yet " + wal + " beside it holds "))
                << f.text.toStdString();
            EXPECT_TRUE(f.text.contains("move " + wal + " aside")) << f.text.toStdString();
        }
        EXPECT_EQ(bytesOf(file), file_before);
        EXPECT_EQ(bytesOf(wal), wal_before);

        // Moved aside: the same connection goes on, on the file's own rows.
        ASSERT_TRUE(QFile::rename(wal, wal + ".aside"));
        EXPECT_NO_THROW(c.write_after(*storage));
        EXPECT_EQ(RawDb(file).rows("SELECT id FROM notes ORDER BY id"), (QStringList{"2", "3"}));
        EXPECT_EQ(rows_on(*storage, "SELECT (SELECT count(*) FROM radiomodems) || '/' || "
                                    "(SELECT count(*) FROM messages_db.messages)"),
                  QStringList{c.expected_after});

        // Put back, and the connection closed: the close leaves the file as it is too.
        ASSERT_TRUE(QFile::rename(wal + ".aside", wal));
        const QByteArray file_at_close = bytesOf(file);
        storage.reset();
        EXPECT_EQ(bytesOf(file), file_at_close);
        EXPECT_EQ(bytesOf(wal), wal_before);
    }
}

// A -wal beside a file that holds no database yet: SQLite deletes it when it opens the file
// and never shows it; the opening leaves both as they are.
TEST_F(WalBeside, AWalBesideAFileWithoutADatabaseIsRefusedAtTheOpening)
{
    const QByteArray log = [&] {
        testenv::WalWriter other(path("other.db3"));
        other.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY); INSERT INTO notes VALUES (1)");
        return other.log();
    }();
    ASSERT_FALSE(log.isEmpty());
    const struct {
        const char* name;
        const char* standing;
        std::function<void(const QString&)> make; // the main file, before its -wal is put beside
    } cases[] = {
        {"no file yet", "does not exist", [](const QString&) {}},
        {"an empty file", "is empty", [](const QString& file) { ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly)); }},
        {"a file of another kind", "holds no SQLite database",
         [](const QString& file) { writeFile(file, QByteArray(4096, 'x')); }},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::number(++run) + ".db3");
        const QString wal = file + "-wal";
        c.make(file);
        const bool existed = QFile::exists(file);
        const QByteArray file_before = bytesOf(file);
        writeFile(wal, log);

        const QString failure = openingFailure({{"DATABASE", file}});
        EXPECT_TRUE(failure.startsWith(file + " " + c.standing + ", yet " + wal + " beside it holds "))
            << failure.toStdString();
        EXPECT_EQ(QFile::exists(file), existed);
        EXPECT_EQ(bytesOf(file), file_before);
        EXPECT_EQ(bytesOf(wal), log);
    }
}

TEST_F(WalBeside, AFileInWalModeWhoseWalIsNotItsOwnIsRefusedAtTheFirstOpeningAndItsOwnConverted)
{
    // Logs of another database, the plug-in's tables not among its pages.
    const auto otherLog = [this](const QString& name, int page_size) {
        testenv::WalWriter other(path(name), page_size);
        other.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY); INSERT INTO notes VALUES (1)");
        return other.log();
    };
    const QByteArray other_log = otherLog("other.db3", 0);
    const QByteArray larger_pages_log = otherLog("larger.db3", 8192);
    // The file in WAL mode, its own log and index gone, and `log` in the log's place.
    const auto inWalWith = [](const QByteArray& log) {
        return [log](const QString& file) {
            testenv::WalWriter(file).exec("CREATE TABLE own (id INTEGER)");
            QFile::remove(file + "-shm");
            writeFile(file + "-wal", log);
        };
    };
    const struct {
        const char* name;
        const char* file;   // of the files, the one in WAL mode
        // Leaves the file in WAL mode with a log beside it; its index too when the writer stops.
        std::function<void(const QString& file)> leave;
        const char* refused; // what the refusal says, or null: converted
    } cases[] = {
        {"its own log, its writer stopped", "main.db3",
         [](const QString& file) {
             testenv::WalWriter own(file);
             own.exec("INSERT INTO clients (id, apikey, role) VALUES (5, 'own', 1)");
         },
         nullptr},
        {"another database's log", "main.db3", inWalWith(other_log), "read through it, the file holds no radiomodems table"},
        {"another database's log beside the message file", "messages.db3", inWalWith(other_log),
         "read through it, the file holds no messages table"},
        {"a log of pages of another size", "main.db3", inWalWith(larger_pages_log),
         "its pages are of 8192 bytes, the file's of 4096"},
        {"an older log of the file than its index last held", "main.db3",
         [&](const QString& file) {
             QByteArray older;
             {
                 testenv::WalWriter own(file);
                 own.exec("INSERT INTO clients (id, apikey, role) VALUES (5, 'older', 1)");
                 older = own.log();
                 own.exec("PRAGMA wal_checkpoint(RESTART)");
                 own.exec("UPDATE clients SET apikey='newer' WHERE id=5"); // the log starts again, salted anew
             }
             writeFile(file + "-wal", older);
         },
         "its salts are not those of the log that"},
    };
    open(files("made-")).reset(); // files with the schema, in rollback journal mode
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies under names this process has not opened: the opening under test is the first.
        const QString prefix = QString::number(++run) + "-";
        for (const char* name : {"main.db3", "messages.db3"})
            ASSERT_TRUE(QFile::copy(path(QString("made-") + name), path(prefix + name)));
        const QVariantMap settings = files(prefix);
        const QString file = path(prefix + c.file);
        const QString wal = file + "-wal";
        ASSERT_NO_FATAL_FAILURE(c.leave(file));
        const QByteArray file_before = bytesOf(file);
        const QByteArray wal_before = bytesOf(wal);
        ASSERT_FALSE(wal_before.isEmpty());

        const QString failure = openingFailure(settings);
        if (!c.refused) {
            EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
            EXPECT_EQ(RawDb(file).one("PRAGMA journal_mode"), "delete");
            EXPECT_EQ(RawDb(file).one("SELECT apikey FROM clients WHERE id=5"), "own") << "what the log held";
            continue;
        }
        EXPECT_TRUE(failure.startsWith(file + " is in WAL mode, yet " + wal + " beside it is not its log: "))
            << failure.toStdString();
        EXPECT_TRUE(failure.contains(c.refused)) << failure.toStdString();
        EXPECT_TRUE(failure.contains("move " + wal + " aside")) << failure.toStdString();
        EXPECT_EQ(bytesOf(file), file_before);
        EXPECT_EQ(bytesOf(wal), wal_before);
    }
}
