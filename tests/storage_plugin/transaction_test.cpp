// Checked transactions on a real file: a refused BEGIN, a COMMIT without a transaction,
// a COMMIT kept busy by another connection's read lock, and a writer that reads first behind
// another writer (another instance of the server on the same file).
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <thread>
#include <chrono>
#include <functional>

#include "database.h"
#include "exceptions.h"
#include "idlapp_repository.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"

namespace {

// The rows differ in their tag alone, so the tests can name, count and list them by it.
dlapp_model downlink(const QString& tag)
{
    dlapp_model d;
    d.tag_id = tag;
    d.modem_id = 5;
    d.status = dlapp_model::dl_queued;
    d.posted_time = QDateTime::fromSecsSinceEpoch(1000);
    return d;
}

// Another connection that holds a read lock on the file until release().
class Reader {
public:
    explicit Reader(const QString& file) : raw_(file)
    {
        // A plain BEGIN takes no lock in SQLite. The read lock comes with the first step of the
        // SELECT below, and it stays because the statement is neither reset nor finalized.
        raw_.exec("BEGIN");
        EXPECT_EQ(sqlite3_prepare_v2(raw_.handle(), "SELECT count(*) FROM downlinks", -1, &st_, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st_), SQLITE_ROW);
    }
    ~Reader() { release(); }
    void release()
    {
        // A cleared st_ marks the lock as given up, so the destructor does nothing after an
        // explicit release and no second COMMIT is sent.
        if (!st_)
            return;
        // The statement goes before the COMMIT, because a SELECT still in progress would keep its
        // read lock beyond the end of the transaction.
        sqlite3_finalize(st_);
        st_ = nullptr;
        raw_.exec("COMMIT");
    }

private:
    RawDb raw_;
    sqlite3_stmt* st_ = nullptr;
};

} // namespace

using Transactions = PluginFixture;

TEST_F(Transactions, BeginInsideAnOpenTransactionIsRefused)
{
    auto storage = open();
    storage->BeginTransaction();
    try {
        storage->BeginTransaction();
        FAIL() << "second BEGIN accepted";
    } catch (const db_general_error& e) {
        EXPECT_EQ(e.statement(), "BEGIN TRANSACTION");
        EXPECT_EQ(e.driver_text(), "cannot start a transaction within a transaction");
    }
    // The refused second BEGIN leaves the first transaction open and usable: the row is added
    // within it and made durable by its commit.
    storage->CreateDlappRepository(admin())->AddMessage(downlink("a"));
    EXPECT_EQ(storage->CommitTransaction().state, CommitOutcome::State::durable);
    // SQLite reports autocommit as on exactly when no transaction is open. One commit is enough,
    // so the refused BEGIN was not counted as a nested level.
    EXPECT_TRUE(sqlite3_get_autocommit(storage->connection()->handle)) << "one commit ends it";
    // A separate connection sees committed data only, so this count proves the commit and not just
    // the state of the writer.
    EXPECT_EQ(RawDb(path("main.db3")).one("SELECT count(*) FROM downlinks"), "1");
}

TEST_F(Transactions, CommitOrRollbackWithoutTransactionDoNothing)
{
    auto storage = open();
    storage->CreateDlappRepository(admin())->AddMessage(downlink("a"));
    // The message was stored by a statement of its own outside a transaction. With nothing left to
    // commit the outcome is still durable, so a caller need not track whether a transaction is
    // open.
    EXPECT_EQ(storage->CommitTransaction().state, CommitOutcome::State::durable);
    EXPECT_NO_THROW(storage->RollbackTransaction());
    EXPECT_EQ(RawDb(path("main.db3")).one("SELECT count(*) FROM downlinks"), "1");
}

TEST_F(Transactions, CommitHeldBusyTooLongIsRolledBackAndNotMade)
{
    auto storage = open();
    storage->connection()->busy_patience_ms = 3; // a few short waits instead of 5 s per try
    // The reader takes its lock before the transaction starts. The insert can go ahead beside it,
    // and it is the COMMIT that needs the reader gone.
    Reader reader(path("main.db3"));

    storage->BeginTransaction();
    storage->CreateDlappRepository(admin())->AddMessage(downlink("lost"));
    const CommitOutcome outcome = storage->CommitTransaction();
    EXPECT_EQ(outcome.state, CommitOutcome::State::not_made)
        << "commit reported made while another connection held the file";
    EXPECT_EQ(outcome.failure, "<query>COMMIT TRANSACTION</query><drivertext>database is locked</drivertext>");
    // After the failed commit the transaction is rolled back, not left open for another try. The
    // connection can begin a new one, but the caller has to repeat the writes.
    EXPECT_TRUE(sqlite3_get_autocommit(storage->connection()->handle)) << "no transaction left open";
    reader.release();
    // Counted after the reader has let go, so a row that was merely delayed would show up here.
    // The 0 agrees with the reported not_made.
    EXPECT_EQ(RawDb(path("main.db3")).one("SELECT count(*) FROM downlinks"), "0");
}

TEST_F(Transactions, CommitWaitsForAReaderThatLetsGo)
{
    auto storage = open();
    Reader reader(path("main.db3"));
    storage->BeginTransaction();
    storage->CreateDlappRepository(admin())->AddMessage(downlink("kept"));

    // The patience is left at its default here, so a lock that goes after 150 ms falls well within
    // the wait and the commit must succeed.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        reader.release();
    });
    EXPECT_EQ(storage->CommitTransaction().state, CommitOutcome::State::durable);
    // Joined before the reader goes out of scope, so that its destructor cannot run release()
    // while the thread is still in it.
    releaser.join();
    EXPECT_EQ(RawDb(path("main.db3")).one("SELECT count(*) FROM downlinks"), "1");
}

// The storage worker's batches read before they write. Behind another writer of the same file
// (another instance), such a transaction waits for that writer's commit, as any statement waits
// for a lock: it is never refused at once halfway, as SQLite refuses a reader's ask for the write
// lock while another holds it.
TEST_F(Transactions, AWriterThatReadsFirstWaitsForAnotherWritersCommit)
{
    auto storage = open();
    storage->CreateDlappRepository(admin())->AddMessage(downlink("first"));
    RawDb other(path("main.db3"));
    // BEGIN IMMEDIATE takes the write lock at once, and the update stays uncommitted until the
    // thread below commits. Status 2 is what the test later expects to read as dl_inprocess.
    other.exec("PRAGMA busy_timeout=5000; BEGIN IMMEDIATE; UPDATE downlinks SET status=2 WHERE tag_id='first'");
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        other.exec("COMMIT");
    });
    try {
        storage->BeginTransaction();
        // Reading dl_inprocess shows that the wait came before the first read. A transaction that
        // had read earlier would have found the downlink still queued, and would have gone on to
        // write from outdated data.
        EXPECT_EQ(storage->CreateDlappRepository(admin())->GetMessage("first").status, dlapp_model::dl_inprocess)
            << "the other writer's commit is read";
        storage->CreateDlappRepository(admin())->AddMessage(downlink("second"));
        EXPECT_EQ(storage->CommitTransaction().state, CommitOutcome::State::durable);
    } catch (const std::exception& e) {
        // The exception must not leave the test here: destroying a std::thread that has not been
        // joined ends the whole program. For the same reason the checks above are EXPECT, which
        // does not return early.
        ADD_FAILURE() << e.what();
        storage->RollbackTransaction();
    }
    committer.join();
    EXPECT_EQ(RawDb(path("main.db3")).one("SELECT count(*) FROM downlinks"), "2");
}

TEST_F(Transactions, SharedMemoryWriteWaitsForAnotherInstancesTableLock)
{
    const QVariantMap memory{{"DB_IN_MEMORY_FLAG", true}};
    // Both instances open with the in-memory flag and share one database, as the two rows counted
    // at the end show. They are still separate connections, so one can lock out the other.
    auto holder = open(memory);
    auto writer = open(memory);
    ultr_model m;
    m.modem_id = 1;
    m.time_detected = m.time_saved = QDateTime::fromSecsSinceEpoch(1000);
    m.type = EntryType::UL_Uniq;

    holder->BeginTransaction();
    holder->CreateUltrRepository(admin())->AddMessage(m); // holds the table lock of the shared database
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        holder->CommitTransaction();
    });
    QElapsedTimer waited;
    waited.start();
    EXPECT_NO_THROW(writer->CreateUltrRepository(admin())->AddMessages({m}));
    // The timer starts just after the thread, so the wait may come out a little under 150 ms. The
    // bound of 100 leaves room for that and still rules out a write that did not wait.
    EXPECT_GE(waited.elapsed(), 100) << "the write did not meet the lock";
    committer.join();
    // The same message was added by both instances and is there twice: adding does not filter
    // duplicates.
    EXPECT_EQ(rows_on(*writer, "SELECT count(*) FROM messages_db.messages"), QStringList{"2"});
}

TEST_F(Transactions, SavepointsUndoPartOfATransactionWithoutEndingIt)
{
    struct Case {
        const char* name;
        const char* steps; // a, b, c: store that downlink; s: mark; r: release; u: undo to the mark
        const char* kept;
    };
    // In the third case the undo drops b back to the inner mark, the release of the outer mark
    // keeps a, and c follows, giving a,c. In the fourth the inner mark is released first, so the
    // undo reaches the outer one and takes a and b with it.
    const Case cases[] = {
        {"a released mark keeps its rows", "a s b r", "a,b"},
        {"an undone mark drops its rows alone", "a s b u c", "a,c"},
        {"marks nest", "s a s b u r c", "a,c"},
        {"an undone outer mark drops the inner one's rows too", "s a s b r u c", "c"},
    };
    for (const Case& c : cases) {
        // Each case has a database file of its own, so no rows carry over. The directory is
        // declared before the storage and thus removed after it is closed.
        QTemporaryDir own;
        auto storage = open({{"DATABASE", own.filePath("main.db3")}});
        storage->BeginTransaction();
        for (const QString& step : QString(c.steps).split(' ')) {
            if (step == "s")
                storage->BeginSavepoint();
            else if (step == "r")
                storage->ReleaseSavepoint();
            else if (step == "u")
                storage->RollbackToSavepoint();
            else
                storage->CreateDlappRepository(admin())->AddMessage(downlink(step));
            // No step may end the transaction, neither releasing nor undoing the outermost mark.
            // Otherwise later steps would commit one by one, and the final list could still look
            // right.
            ASSERT_FALSE(sqlite3_get_autocommit(storage->connection()->handle)) << c.name << ", after " << step.toStdString();
        }
        storage->CommitTransaction();
        // The inner SELECT sorts the tags so that the joined text can be compared with a fixed
        // string.
        EXPECT_EQ(RawDb(own.filePath("main.db3")).one("SELECT group_concat(tag_id) FROM (SELECT tag_id FROM downlinks ORDER BY tag_id)"),
                  c.kept)
            << c.name;
    }
}

TEST_F(Transactions, SavepointsOutsideATransactionAreRefusedAndBeginNothing)
{
    auto storage = open();
    // SQLite itself would accept a SAVEPOINT outside a transaction and open one with it. The
    // storage has to refuse before that, which the autocommit check after each call confirms.
    const std::function<void()> calls[] = {[&] { storage->BeginSavepoint(); }, [&] { storage->ReleaseSavepoint(); },
                                           [&] { storage->RollbackToSavepoint(); }};
    for (const auto& call : calls) {
        try {
            call();
            // ADD_FAILURE records the failure without returning, so the remaining calls are still
            // tried.
            ADD_FAILURE() << "a savepoint statement ran outside a transaction";
        } catch (const db_general_error& e) {
            EXPECT_EQ(e.driver_text(), "no transaction is open");
        }
        EXPECT_TRUE(sqlite3_get_autocommit(storage->connection()->handle));
    }
    // A transaction the engine gave up: the undo says so instead of going on outside it.
    RawDb(path("main.db3")).exec("CREATE TRIGGER give_up BEFORE INSERT ON downlinks WHEN NEW.tag_id = 'x' "
                                 "BEGIN SELECT RAISE(ROLLBACK, 'given up'); END;");
    // The first insert succeeds. The second fires the trigger, whose RAISE(ROLLBACK) ends the
    // whole transaction and removes the mark and row a with it. The undo then has nothing to
    // return to and must throw, and the final count of 0 shows that a is gone too.
    storage->BeginTransaction();
    storage->BeginSavepoint();
    storage->CreateDlappRepository(admin())->AddMessage(downlink("a"));
    EXPECT_THROW(storage->CreateDlappRepository(admin())->AddMessage(downlink("x")), db_general_error);
    EXPECT_THROW(storage->RollbackToSavepoint(), db_general_error);
    EXPECT_EQ(RawDb(path("main.db3")).one("SELECT count(*) FROM downlinks"), "0");
}
