// The first opening takes a file for a store only when it is one or holds nothing. A file with
// pages and without the plug-in's table (another program's database, a file of another kind)
// is refused with a line naming it, and left as it is; so is a file with a hot journal beside it
// that is not its own: of pages of another size, of another sector size, of a database larger
// than the file, or whose rollback leaves no store in the file. The file's own hot journal is
// rolled back as before, and an empty file becomes a store.
#include <QFile>
#include <functional>

#include "hot_journal.h"
#include "plugin_fixture.h"

namespace {

using testenv::fileBytes;
using testenv::writeBytes;

QString failureOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

class ForeignFiles : public PluginFixture {
protected:
    static QVariantMap filesOf(const QString& prefix)
    {
        return {{"DATABASE", prefix + "main.db3"}, {"PATH_TO_RAM_DB", prefix + "messages.db3"}};
    }
    // A copy under `prefix` of a store made by the plug-in, with a device and a client in it:
    // names this process has not opened, so that the opening under test is the first.
    QVariantMap store(const QString& prefix)
    {
        if (!QFile::exists(path("made-main.db3"))) {
            open(filesOf(path("made-"))).reset();
            RawDb(path("made-main.db3"))
                .exec("INSERT INTO radiomodems (id, hw_type) VALUES (7, 'METER'); "
                      "INSERT INTO clients (id, apikey, role) VALUES (1, 'own', 1)");
        }
        for (const char* name : {"main.db3", "messages.db3"})
            EXPECT_TRUE(QFile::copy(path(QStringLiteral("made-") + name), path(prefix + name)));
        return filesOf(path(prefix));
    }
public:
    // Another program's database, made afresh under `name`.
    QString another(const QString& name)
    {
        const QString file = path(name);
        RawDb(file).exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); "
                         "INSERT INTO notes (text) VALUES ('another program''s')");
        return file;
    }
};

} // namespace

TEST_F(ForeignFiles, AFileWithPagesAndWithoutTheStoresTableIsRefusedAsItIs)
{
    const struct {
        const char* name;
        const char* file; // of the main file and the message file, the one made foreign
        std::function<void(ForeignFiles&, const QString&)> make;
        const char* refused; // what the refusal says, or null: a store is made in it
    } cases[] = {
        {"another program's database", "main.db3",
         [](ForeignFiles& t, const QString& file) { QFile::rename(t.another("other.db3"), file); },
         "holds a database without a radiomodems table"},
        {"another program's database as the message file", "messages.db3",
         [](ForeignFiles& t, const QString& file) { QFile::rename(t.another("other.db3"), file); },
         "holds a database without a messages table"},
        {"a file of another kind", "main.db3",
         [](ForeignFiles&, const QString& file) { writeBytes(file, QByteArray(4096, 'x')); },
         "cannot be read as a database (file is not a database)"},
        {"a file of another kind as the message file", "messages.db3",
         [](ForeignFiles&, const QString& file) { writeBytes(file, QByteArray(4096, 'x')); },
         "cannot be read as a database (file is not a database)"},
        {"an empty file", "main.db3",
         [](ForeignFiles&, const QString& file) { writeBytes(file, QByteArray()); }, nullptr},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QString::number(++run) + "-";
        const QVariantMap files = filesOf(path(prefix));
        const QString file = path(prefix + c.file);
        ASSERT_NO_FATAL_FAILURE(c.make(*this, file));
        const QByteArray before = fileBytes(file);

        const QString failure = failureOf([&] { open(files); });
        if (!c.refused) {
            EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
            EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM sqlite_master WHERE name='radiomodems'"), "1");
            continue;
        }
        EXPECT_TRUE(failure.startsWith(file + " " + c.refused + ": it is not a store of this server"))
            << failure.toStdString();
        EXPECT_TRUE(fileBytes(file) == before) << "the file was changed";
    }
}

TEST_F(ForeignFiles, AHotJournalThatIsNotTheFilesOwnIsRefusedBeforeItIsPlayed)
{
    // Journals of another database: its first page among their pages; of its first transaction,
    // which held no page before.
    const QByteArray other = testenv::hotJournalOf(another("other.db3"), "CREATE TABLE more (x)").journal;
    const QByteArray first = testenv::hotJournalOf(path("new.db3"), "CREATE TABLE more (x)").journal;
    const QByteArray larger_pages = testenv::hotJournalOf(path("larger.db3"), "CREATE TABLE more (x)", 8192).journal;
    const struct {
        const char* name;
        const char* file; // the file the journal is put beside
        QByteArray journal;
        const char* refused;
    } cases[] = {
        {"another database's journal", "main.db3", other, "rolled back, the file would hold no radiomodems table"},
        {"another database's journal beside the message file", "messages.db3", other,
         "rolled back, the file would hold no messages table"},
        {"the journal of another database's first transaction", "main.db3", first,
         "rolled back, the file would hold nothing"},
        {"a journal of pages of another size", "main.db3", larger_pages, "its pages are of 8192 bytes, the file's of 4096"},
        {"a journal written for sectors of another size", "main.db3", testenv::withHeaderField(other, 20, 4096),
         "it was written for sectors of 4096 bytes, the file's are of 512"},
        {"a journal of a database larger than the file", "main.db3", testenv::withHeaderField(other, 16, 100000),
         "it would make the file 100000 pages of 4096 bytes long"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QString::number(++run) + "-";
        const QVariantMap files = store(prefix);
        const QString file = path(prefix + c.file);
        const QString journal = file + "-journal";
        writeBytes(journal, c.journal);
        const QByteArray before = fileBytes(file);

        const QString failure = failureOf([&] { open(files); });
        EXPECT_TRUE(failure.startsWith(file + " has a journal beside it, " + journal + ", that is not its own: "))
            << failure.toStdString();
        EXPECT_TRUE(failure.contains(c.refused)) << failure.toStdString();
        EXPECT_TRUE(failure.contains("move " + journal + " aside")) << failure.toStdString();
        EXPECT_TRUE(fileBytes(file) == before) << "the journal was played";
        EXPECT_TRUE(fileBytes(journal) == c.journal) << "the journal was changed";

        // Moved aside, the store opens on its own rows.
        ASSERT_TRUE(QFile::rename(journal, journal + ".aside"));
        EXPECT_EQ(failureOf([&] { open(files); }), QString());
        EXPECT_EQ(RawDb(path(prefix + "main.db3")).one("SELECT hw_type FROM radiomodems WHERE id=7"), "METER");
    }
}

TEST_F(ForeignFiles, TheFilesOwnHotJournalIsRolledBackAtTheFirstOpening)
{
    const struct {
        const char* name;
        const char* file;
        const char* transaction; // what the dying writer did, on top of the rows that spill
        const char* after;       // read back once the store is open: as before the transaction
    } cases[] = {
        {"the main file", "main.db3", "UPDATE radiomodems SET hw_type='HALF' WHERE id=7",
         "SELECT hw_type FROM radiomodems WHERE id=7"},
        {"the message file", "messages.db3", "CREATE TABLE more (x)",
         "SELECT count(*) FROM sqlite_master WHERE name IN ('more', 'spill_rows')"},
    };
    const char* const expected[] = {"METER", "0"};
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QString::number(++run) + "-";
        const QVariantMap files = store(prefix);
        const QString file = path(prefix + c.file);
        // The crash image: the file as the dying writer left it, its journal beside it.
        const testenv::HotJournal hot = testenv::hotJournalOf(file, c.transaction);
        writeBytes(file, hot.file);
        writeBytes(file + "-journal", hot.journal);

        std::shared_ptr<SqliteDatabaseDirect> storage;
        EXPECT_EQ(failureOf([&] { storage = open(files); }), QString());
        ASSERT_TRUE(storage);
        EXPECT_EQ(RawDb(file).one(c.after), expected[run - 1]);
        EXPECT_EQ(rows_on(*storage, "PRAGMA integrity_check"), QStringList{"ok"});
    }
}
