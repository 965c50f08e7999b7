// The file layer that gathers consecutive writes, on real files: what a commit wrote is in
// the file for any other connection, a rollback and a killed writer's journal restore the
// file, and a write the system refuses fails the commit.
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>

#include "coalescing_vfs.h"
#include "database.h"
#include "plugin_fixture.h"

namespace {

// A table with a random-keyed index, so a transaction dirties pages all over the file and
// journals many of them.
const char* const kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, key BLOB, body BLOB);"
                            "CREATE INDEX t_key ON t(key);";

int run(database& db, const std::string& sql)
{
    return sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, nullptr);
}

std::string insert_rows(int count)
{
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
           ") INSERT INTO t(key, body) SELECT randomblob(16), randomblob(200) FROM n;";
}

// For a child process: its files may grow to `bytes` only, and a write beyond fails (EFBIG)
// instead of signalling.
void limit_file_size(rlim_t bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

class CoalescingVfs : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        file = path(QStringLiteral("gathered.db3")).toStdString();
        database db(file);
        ASSERT_EQ(db.open(), SQLITE_OK);
        ASSERT_EQ(run(db, kSchema), SQLITE_OK);
    }

    // Commits `count` rows in one transaction through the layer.
    void store_rows(int count)
    {
        database db(file);
        ASSERT_EQ(db.open(), SQLITE_OK);
        ASSERT_EQ(run(db, "BEGIN;" + insert_rows(count) + "COMMIT;"), SQLITE_OK);
    }

    // One value of `sql` as a plain connection (no layer) reads it from the file.
    std::string plain(const char* sql) { return RawDb(QString::fromStdString(file)).one(sql).toStdString(); }

    std::string rows_seen_by_a_plain_connection() { return plain("SELECT count(*) FROM t"); }
    // Row count and body bytes: what a half-undone update would change.
    std::string content() { return plain("SELECT count(*), total(length(body)) FROM t"); }
    std::string integrity() { return plain("PRAGMA integrity_check"); }

    bool journal_left() { return QFile::exists(QString::fromStdString(file + "-journal")); }

    // Runs `writer` in a child process with a connection of its own through the layer and
    // returns its exit status; the child never returns into the test.
    template <class Writer>
    int in_child(Writer writer)
    {
        const pid_t child = fork();
        if (child == 0) {
            database db(file);
            _exit(db.open() == SQLITE_OK ? writer(db) : 100);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    }

    std::string file;
};

} // namespace

TEST_F(CoalescingVfs, OpensThroughTheLayer)
{
    ASSERT_NE(coalescing_vfs::name(), nullptr);
    database db(file);
    ASSERT_EQ(db.open(), SQLITE_OK);
    sqlite3_vfs* used = nullptr;
    ASSERT_EQ(sqlite3_file_control(db.handle, "main", SQLITE_FCNTL_VFS_POINTER, &used), SQLITE_OK);
    EXPECT_STREQ(used->zName, coalescing_vfs::name());
}

TEST_F(CoalescingVfs, EachCommitIsInTheFileForAnotherConnection)
{
    database db(file);
    ASSERT_EQ(db.open(), SQLITE_OK);
    for (int commit = 1; commit <= 5; ++commit) {
        ASSERT_EQ(run(db, "BEGIN;" + insert_rows(3000) + "COMMIT;"), SQLITE_OK);
        EXPECT_EQ(rows_seen_by_a_plain_connection(), std::to_string(commit * 3000)) << "commit " << commit;
    }
    EXPECT_EQ(integrity(), "ok");
}

TEST_F(CoalescingVfs, ARollbackAfterPagesWentToTheFileRestoresIt)
{
    store_rows(2000);
    database db(file);
    ASSERT_EQ(db.open(), SQLITE_OK);
    // A tiny page cache makes the transaction write changed pages before its end, so the
    // rollback has to read the journal back.
    ASSERT_EQ(run(db, "PRAGMA cache_size = 10; BEGIN;" + insert_rows(5000) + "DELETE FROM t WHERE id % 3 = 0;"),
              SQLITE_OK);
    ASSERT_EQ(run(db, "ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(rows_seen_by_a_plain_connection(), "2000");
    EXPECT_EQ(integrity(), "ok");
}

TEST_F(CoalescingVfs, AWriterKilledMidTransactionLeavesAJournalThatRestoresTheFile)
{
    store_rows(2000);
    const std::string before = content();
    // Without syncs nothing but the layer's own ordering keeps journal records ahead of the
    // pages they protect. The scan at the end needs the tiny cache and so writes the pages
    // just changed, whose journal records were written last.
    for (const char* synchronous : {"FULL", "OFF"}) {
        const int status = in_child([synchronous](database& db) {
            const std::string changes = std::string("PRAGMA synchronous = ") + synchronous +
                                        "; PRAGMA cache_size = 10; BEGIN;" + insert_rows(3000) +
                                        "UPDATE t SET body = randomblob(100) WHERE id % 7 = 0;"
                                        "SELECT count(*) FROM t WHERE body > x'00';";
            if (run(db, changes) != SQLITE_OK)
                return 1;
            raise(SIGKILL); // changed pages are in the file, the transaction never ends
            return 2;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << synchronous << ": child exit " << WEXITSTATUS(status);
        ASSERT_TRUE(journal_left()) << synchronous;
        EXPECT_EQ(content(), before) << synchronous;
        EXPECT_EQ(integrity(), "ok") << synchronous;
    }
}

// A commit empties its journal in place, first byte zeroed and then cut to nothing, so the
// records of a large transaction are gone when a shorter one writes the journal after it. A
// writer killed in that shorter one leaves a journal whose own records undo it, and nothing of
// the earlier transaction's is played back over the file.
TEST_F(CoalescingVfs, AShorterTransactionKilledOverAnEmptiedJournalIsUndoneByItsOwnRecordsAlone)
{
    store_rows(500);
    const int status = in_child([](database& db) {
        // At the plug-in's level a commit empties its journal in place. The first commit makes
        // the journal; the second, over every row, leaves it long.
        if (run(db, "PRAGMA synchronous = EXTRA; BEGIN;" + insert_rows(10) + "COMMIT;") != SQLITE_OK ||
            run(db, "BEGIN; UPDATE t SET body = randomblob(300); COMMIT;") != SQLITE_OK)
            return 1;
        if (run(db, "PRAGMA cache_size = 10; BEGIN; UPDATE t SET body = randomblob(100) WHERE id % 50 = 0;"
                    "SELECT count(*) FROM t WHERE body > x'00';") != SQLITE_OK)
            return 1;
        raise(SIGKILL);
        return 2;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    ASSERT_TRUE(journal_left());
    ASSERT_LT(QFile(QString::fromStdString(file + "-journal")).size(), 100 * 1024)
        << "the records of the transaction over every row are still there";
    EXPECT_EQ(content(), "510|153000.0") << "the file as the second commit left it";
    EXPECT_EQ(integrity(), "ok");
}

// The emptied journal is held open, and a reader learns from its first byte that it holds
// nothing to roll back. Another process writing the file in the ordinary way removes that
// journal at its commit and makes its own at its next transaction: killed there, it leaves
// a hot journal under the same name, which a reader through the layer still rolls back, and
// which the next commit through the layer empties, not the file it held before.
TEST_F(CoalescingVfs, AHotJournalAnotherWriterLeftInPlaceOfAnEmptiedOneIsRolledBack)
{
    store_rows(500);
    database db(file);
    ASSERT_EQ(db.open(), SQLITE_OK);
    ASSERT_TRUE(db.configure());
    ASSERT_EQ(run(db, "BEGIN;" + insert_rows(10) + "COMMIT;"), SQLITE_OK);
    ASSERT_EQ(run(db, "BEGIN; UPDATE t SET body = randomblob(300); COMMIT;"), SQLITE_OK);
    ASSERT_TRUE(journal_left()) << "emptied in place";

    const pid_t child = fork();
    if (child == 0) {
        sqlite3* plain = nullptr;
        if (sqlite3_open_v2(file.c_str(), &plain, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK)
            _exit(1);
        const char* changes = "UPDATE t SET body = randomblob(50) WHERE id = 1;" // a commit of its own
                              "PRAGMA cache_size = 10; BEGIN; UPDATE t SET body = randomblob(100);"
                              "SELECT count(*) FROM t WHERE body > x'00';";
        if (sqlite3_exec(plain, changes, nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(2);
        raise(SIGKILL);
        _exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

    database::query q = db.prepare(QStringLiteral("SELECT count(*) || '|' || total(length(body)) FROM t"));
    ASSERT_TRUE(q);
    ASSERT_EQ(db.step(q.get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)), "510|152750.0")
        << "the other writer's commit, and nothing of the transaction it was killed in";
    q.reset();
    ASSERT_EQ(run(db, "UPDATE t SET body = randomblob(7) WHERE id = 2"), SQLITE_OK);
    EXPECT_EQ(content(), "510|152457.0") << "a plain reader finds no journal left to roll the commit back";
    EXPECT_EQ(integrity(), "ok");
}

TEST_F(CoalescingVfs, ACommitWithoutSyncsOutlivesAKilledWriterThatKeepsItsJournalOpen)
{
    // A journal kept open marks its transaction committed by zeroing its header instead of
    // going away; without syncs nothing but the layer writes that header to the file before
    // the writer dies.
    struct Case {
        const char* locking;
        const char* journal;
    };
    const Case cases[] = {{"EXCLUSIVE", "DELETE"}, {"NORMAL", "PERSIST"}, {"EXCLUSIVE", "PERSIST"}};
    int expected = 0;
    store_rows(1000);
    expected += 1000;
    for (const Case& c : cases) {
        const std::string name = std::string(c.locking) + "/" + c.journal;
        const int status = in_child([c](database& db) {
            const std::string setup = std::string("PRAGMA synchronous = OFF; PRAGMA locking_mode = ") + c.locking +
                                      "; PRAGMA journal_mode = " + c.journal + ";";
            if (run(db, setup) != SQLITE_OK)
                return 1;
            if (run(db, "BEGIN;" + insert_rows(2000) + "UPDATE t SET body = randomblob(50) WHERE id % 5 = 0; COMMIT;") !=
                SQLITE_OK)
                return 2;
            raise(SIGKILL); // the commit has returned
            return 3;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << name << ": child exit " << WEXITSTATUS(status);
        expected += 2000;
        EXPECT_TRUE(journal_left()) << name;
        EXPECT_EQ(rows_seen_by_a_plain_connection(), std::to_string(expected)) << name;
        EXPECT_EQ(integrity(), "ok") << name;
        QFile::remove(QString::fromStdString(file + "-journal"));
    }
}

TEST_F(CoalescingVfs, AWriteTheSystemRefusesFailsTheCommit)
{
    // The child's files may grow to 3 MB only. Its exit code is the number of commits that
    // succeeded.
    const int status = in_child([](database& db) {
        limit_file_size(3 * 1024 * 1024);
        for (int done = 0; done < 50; ++done)
            if (run(db, "BEGIN;" + insert_rows(1000) + "COMMIT;") != SQLITE_OK) {
                run(db, "ROLLBACK");
                return done;
            }
        return 99;
    });
    ASSERT_TRUE(WIFEXITED(status));
    const int committed = WEXITSTATUS(status);
    ASSERT_GT(committed, 0);
    ASSERT_LT(committed, 50);
    EXPECT_EQ(rows_seen_by_a_plain_connection(), std::to_string(committed * 1000));
    EXPECT_EQ(integrity(), "ok");
}

TEST_F(CoalescingVfs, AStatementThatCannotGrowTheJournalIsUndoneWithinItsTransaction)
{
    store_rows(5000);
    const std::string before = content();
    // What the transaction leaves: its first update only (50 bodies 50 bytes shorter).
    const std::string expected = plain("SELECT count(*), total(length(body)) - 2500 FROM t");
    // The journal may grow to 512 KiB only, the file already being larger: an update of every
    // row fails part way. SQLite undoes it from the journal written so far, either the
    // statement alone or the whole transaction, and the file shows one or the other.
    const int status = in_child([](database& db) {
        limit_file_size(512 * 1024);
        if (run(db, "BEGIN; UPDATE t SET body = randomblob(150) WHERE id <= 50;") != SQLITE_OK)
            return 1;
        if (run(db, "UPDATE t SET body = randomblob(100);") == SQLITE_OK)
            return 2;
        return run(db, "COMMIT") == SQLITE_OK ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);
    EXPECT_EQ(content(), WEXITSTATUS(status) == 0 ? expected : before);
    EXPECT_EQ(integrity(), "ok");
}
