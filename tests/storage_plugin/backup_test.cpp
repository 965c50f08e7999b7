// The online backup on real files, its steps driven directly (the timer's slot) except
// in the one test that lets the real timer run.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "database.h"
#include "db_backuper.h"
#include "exceptions.h"
#include "plugin_fixture.h"
#include "test_env.h"

namespace {

// Writes each callback down as text in the order it comes, so a test can compare a whole run at
// once. The callbacks hold this object's address: it has to stay in place for as long as the
// backuper may call them.
struct Events {
    QStringList seen;
    void attach(IDBBackuper& b, QObject* parent)
    {
        b.start(
            parent, [this] { seen << "finished"; }, [this](QString e) { seen << "error: " + e; },
            [this](int remaining, int total) { seen << QStringLiteral("%1/%2").arg(remaining).arg(total); });
    }
};

class Backup : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        ASSERT_TRUE(storage->connection()->exec("CREATE TABLE filler (n INTEGER, b BLOB)"));
    }
    // Adds rows of 3000 bytes each (about one page per row).
    void fill(int from, int count)
    {
        // n runs up to from + count - 1: fill(5001, 300) adds 5001 to 5300. The first row is added
        // before the limit is looked at, so count must be at least 1.
        ASSERT_TRUE(storage->connection()->exec(
            QStringLiteral("INSERT INTO filler WITH RECURSIVE c(x) AS (SELECT %1 UNION ALL SELECT x+1 FROM c "
                           "WHERE x < %2) SELECT x, randomblob(3000) FROM c")
                .arg(from)
                .arg(from + count - 1)));
    }
    int pages() { return rows_on(*storage, "PRAGMA main.page_count").first().toInt(); }
    int rows_in(const QString& file) { return RawDb(file).one("SELECT count(*) FROM filler").toInt(); }
    // The tests need step() and temporary_file() of the concrete class; the cast gives null for a
    // backuper of another type.
    std::shared_ptr<SqliteDbBackuper> backuper()
    {
        return std::dynamic_pointer_cast<SqliteDbBackuper>(storage->GetBackuper());
    }

    // Handed to start(), and the timers are looked up among its children. Declared before storage,
    // so it is destroyed after it.
    QObject parent;
    std::shared_ptr<SqliteDatabaseDirect> storage;
};

} // namespace

TEST_F(Backup, ProgressSequenceForALargeDatabase)
{
    fill(1, 5000);
    const int total = pages();
    ASSERT_GT(total, 4000);
    auto b = backuper();
    Events ev;
    ev.attach(*b, &parent);

    QStringList expected;
    // Each step leaves pages_per_step fewer pages, and the step that would reach zero or less
    // reports "finished", not "0/total". With 2500 pages and 1000 a step that would be 1500/2500,
    // 500/2500, finished.
    for (int remaining = total - SqliteDbBackuper::pages_per_step; remaining > 0;
         remaining -= SqliteDbBackuper::pages_per_step)
        expected << QStringLiteral("%1/%2").arg(remaining).arg(total);
    expected << "finished";
    // One step per expected entry, so a step that reported twice or not at all would break the
    // comparison.
    for (int i = 0; i < expected.size(); ++i)
        b->step();
    EXPECT_EQ(ev.seen, expected);

    b->step();
    EXPECT_EQ(ev.seen.last(), "finished") << "a backuper kept after completion reports it again";
    EXPECT_EQ(rows_in(path("backup.db3")), 5000);
    EXPECT_EQ(RawDb(path("backup.db3")).one("PRAGMA quick_check"), "ok");
    EXPECT_FALSE(QFileInfo::exists(b->temporary_file()));
}

TEST_F(Backup, WritesDuringTheCopyReachTheBackup)
{
    struct Case {
        const char* name;
        bool other_connection;
    };
    for (const Case c : {Case{"same connection", false}, Case{"another connection", true}}) {
        // Back to an empty table, so both cases count 5000 + 300 rows; the second case also
        // replaces the backup the first one left.
        ASSERT_TRUE(storage->connection()->exec("DELETE FROM filler"));
        fill(1, 5000);
        auto b = backuper();
        Events ev;
        ev.attach(*b, &parent);
        // One step only, so that the copy is begun but not done when the 300 rows arrive.
        b->step();
        ASSERT_EQ(ev.seen.size(), 1) << c.name;
        // Either branch adds the rows 5001 to 5300, so the expected count is the same.
        if (c.other_connection)
            RawDb(path("main.db3")).exec("INSERT INTO filler SELECT n + 5000, b FROM filler WHERE n <= 300");
        else
            fill(5001, 300);
        // How many steps the copy needs after a write is left open; the bound of 50 turns a copy
        // that never ends into a failure instead of a hang.
        for (int i = 0; i < 50 && !ev.seen.contains("finished"); ++i)
            b->step();
        EXPECT_TRUE(ev.seen.contains("finished")) << c.name;
        EXPECT_EQ(rows_in(path("backup.db3")), 5300) << c.name;
    }
}

TEST_F(Backup, SmallDatabaseFinishesOnTheFirstStep)
{
    auto b = backuper();
    Events ev;
    ev.attach(*b, &parent);
    b->step();
    EXPECT_EQ(ev.seen, QStringList{"finished"});
    struct stat st {};
    ASSERT_EQ(::stat(path("backup.db3").toUtf8().constData(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Backup, InterruptedCopyKeepsThePreviousBackup)
{
    {
        // Closed at the end of this block, so this connection no longer holds the target when the
        // backup starts.
        RawDb previous(path("backup.db3"));
        previous.exec("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('previous')");
    }
    fill(1, 5000);
    auto b = backuper();
    EXPECT_EQ(RawDb(path("backup.db3")).one("SELECT v FROM marker"), "previous") << "kept while copying";
    Events ev;
    ev.attach(*b, &parent);
    b->step();
    // Kept as a copy, because the backuper that knows the name is gone when the file is looked for
    // again.
    const QString temp = b->temporary_file();
    EXPECT_TRUE(QFileInfo::exists(temp));
    // Releases the backuper part way through: its temporary file has to go, and the target must be
    // as it was.
    b.reset();
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_EQ(RawDb(path("backup.db3")).one("SELECT v FROM marker"), "previous");
}

TEST_F(Backup, FailedCopyKeepsThePreviousBackupAndRepeatsTheError)
{
    // The target cannot be replaced: it is a directory holding the operator's files.
    ASSERT_TRUE(QDir(dir.path()).mkpath("backup.db3"));
    // A directory with a file in it can be neither renamed over by a file nor removed as empty, so
    // the copy works and only the final replacing fails.
    QFile keep(path("backup.db3/keep.txt"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("x");
    keep.close();

    auto b = backuper();
    Events ev;
    ev.attach(*b, &parent);
    b->step();
    // The first step already copied the small database and failed at the replacing; this one must
    // report the very same text.
    b->step();
    ASSERT_EQ(ev.seen.size(), 2);
    EXPECT_TRUE(ev.seen[0].startsWith("error: cannot replace ")) << ev.seen[0].toStdString();
    EXPECT_EQ(ev.seen[1], ev.seen[0]);
    EXPECT_TRUE(QFileInfo::exists(path("backup.db3/keep.txt")));
    EXPECT_FALSE(QFileInfo::exists(b->temporary_file()));
}

TEST_F(Backup, UnwritableTargetCannotStart)
{
    // Opening the storage works without the directory; the target is first needed by
    // GetBackuper().
    auto broken = open({{"BACKUP_FILE", path("missing/dir/backup.db3")}});
    try {
        broken->GetBackuper();
        FAIL() << "no exception";
    } catch (const db_general_error& e) {
        EXPECT_STREQ(e.what(), "<query>can non initialize db updater</query><drivertext></drivertext>");
    }
}

TEST_F(Backup, TimerDrivesTheCopyAndTheOwnerMayReleaseInTheCallback)
{
    fill(1, 3000);
    std::shared_ptr<IDBBackuper> b = storage->GetBackuper();
    QStringList seen;
    // Either end callback drops the test's only pointer from inside a call the backuper makes, so
    // the backuper must not count on that pointer to stay alive until the call returns.
    b->start(
        &parent, [&] { seen << "finished"; b.reset(); }, [&](QString e) { seen << e; b.reset(); },
        [&](int remaining, int) { seen << QString::number(remaining); });
    // An error empties b as well, so it ends the wait early and shows up in seen.
    EXPECT_TRUE(testenv::waitUntil([&] { return !b; }, 10000));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last(), "finished");
    // Gives a timer that outlived the release time to tick and add a second entry.
    testenv::processEventsFor(300);
    EXPECT_EQ(seen.count("finished"), 1) << "no tick after release";
    EXPECT_EQ(rows_in(path("backup.db3")), 3000);
}

TEST_F(Backup, SecondStartReplacesTimerAndCallbacks)
{
    auto b = backuper();
    Events first, second;
    first.attach(*b, &parent);
    second.attach(*b, &parent);
    // Counts running timers only: the first start's timer may still be a child of parent, but it
    // must be stopped.
    int running = 0;
    for (QTimer* t : parent.findChildren<QTimer*>())
        running += t->isActive() ? 1 : 0;
    EXPECT_EQ(running, 1);
    b->step();
    EXPECT_TRUE(first.seen.isEmpty());
    EXPECT_EQ(second.seen, QStringList{"finished"});
}
