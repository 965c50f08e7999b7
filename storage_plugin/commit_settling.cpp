// How a storage instance commits, and settles a commit whose outcome the engine left unknown.
//
// Every transaction that writes marks itself: in each file it writes it puts its mark into this
// writer's own row of commit_marker (the writer is the instance: a random id chosen when it is
// made and kept across reopenings; the mark counts its transactions; the time says when the row
// was last written). A commit that fails leaves the transaction either not made (the engine was
// refused a lock and kept the transaction open: it is rolled back) or, for any other failure, of
// unknown outcome: the engine may have ended the transaction after its commit point (a
// directory sync failing once the journal is gone leaves the transaction in the files although
// COMMIT failed). An unknown one is settled at once, and again at every SettleCommit until it
// is known:
//   1. the files are opened afresh: the failed connection may keep pages of its own, and the
//      new one rolls back a journal the failure left hot;
//   2. this writer's row is read in every file the transaction wrote. Holding its mark in all,
//      the transaction is in the files; in none, it is not, and it may be written again; files
//      that disagree, or cannot be read, leave it unknown;
//   3. found, it is in the files as the system holds them, perhaps not yet on disk: a power cut
//      could still bring back the journal whose deletion was not synced, and roll it back. One
//      more commit writing the same mark into the same files syncs their directories as they
//      stand now: once it returns, the transaction is durable. Failing, it leaves the outcome
//      unknown and the mark as it was, for the next look-up.
// Each writer reads only its own row, so nothing another writer commits meanwhile (another
// instance, another process on the same files) makes a transaction look stored, or lost.
//
// The table stays small: a writer's rows go at its clean close, and the process's first opening
// removes the rows of writers untouched for 30 days (a process killed before its close). A
// commit that reached the files wrote its row's time then, so only one left unsettled for 30
// days could lose its row to that. The one row of older servers (id 0, no time) is left as it is:
// an older server may still be writing it.
#include "sqlite_database_direct.h"

#include <QRandomGenerator>

#include "clock.h"
#include "database.h"

namespace {

const char* const mark_statement = "INSERT OR REPLACE INTO %1.commit_marker (id, mark, written) VALUES (?, ?, ?)";
const char* const read_statement = "SELECT mark FROM %1.commit_marker WHERE id=?";
const char* const forget_statement = "DELETE FROM %1.commit_marker WHERE id=?";
const char* const abandoned_statement = "DELETE FROM %1.commit_marker WHERE written > 0 AND written < ?";

CommitOutcome notMade(const QString& failure)
{
    return {CommitOutcome::State::not_made, failure, QString()};
}

CommitOutcome unknown(const QString& failure, const QString& why)
{
    return {CommitOutcome::State::unknown, failure, why};
}

bool lockHeldElsewhere(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

} // namespace

qint64 SqliteDatabaseDirect::newWriter()
{
    // Positive, and never 0: the row of older servers.
    for (;;) {
        const auto id = static_cast<qint64>(QRandomGenerator::global()->generate64() >> 1);
        if (id != 0)
            return id;
    }
}

CommitOutcome SqliteDatabaseDirect::CommitTransaction()
{
    if (!files.db || sqlite3_get_autocommit(files.db->handle))
        return {};
    const qint64 mark = ++last_mark;
    std::vector<QString> marked;
    try {
        marked = markTransaction(mark);
    } catch (const std::exception& e) {
        RollbackTransaction();
        return notMade(QString::fromUtf8(e.what()));
    }
    const CommitAttempt attempt = commitOnce();
    if (attempt.committed)
        return {};
    RollbackTransaction(); // when the engine has not ended the transaction itself
    if (marked.empty())
        return {}; // it wrote nothing: nothing to lose
    if (attempt.busy)
        return notMade(attempt.failure);
    unsettled = Unsettled{mark, std::move(marked), attempt.failure};
    return settle();
}

CommitOutcome SqliteDatabaseDirect::SettleCommit()
{
    if (!unsettled)
        return {};
    return settle();
}

std::vector<QString> SqliteDatabaseDirect::markTransaction(qint64 mark)
{
    std::vector<QString> marked;
    for (const QString& schema : schemasOf(files)) {
        // Only a file the transaction writes anyway: marking another would make every commit one
        // of two files.
        if (sqlite3_txn_state(files.db->handle, schema.toUtf8().constData()) != SQLITE_TXN_WRITE)
            continue;
        writeMark(schema, mark);
        marked.push_back(schema);
        marked_schemas.insert(schema);
    }
    return marked;
}

void SqliteDatabaseDirect::writeMark(const QString& schema, qint64 mark)
{
    const QString text = QString::fromLatin1(mark_statement).arg(schema);
    database::query q = files.db->prepare(text);
    if (!q || !bind_value(q.get(), 1, writer_id) || !bind_value(q.get(), 2, mark)
        || !bind_value(q.get(), 3, tarvex::Clock::nowSecs()) || files.db->step(q.get()) != SQLITE_DONE)
        throw files.db->failure(text);
}

SqliteDatabaseDirect::CommitAttempt SqliteDatabaseDirect::commitOnce()
{
    const QString statement = QStringLiteral("COMMIT TRANSACTION");
    CommitAttempt attempt;
    for (int tries = 0; tries < commit_attempts; ++tries) {
        database::query q = files.db->prepare(statement);
        const int rc = q ? files.db->step(q.get()) : files.db->errcode();
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
            attempt.committed = true;
            return attempt;
        }
        attempt.failure = QString::fromUtf8(files.db->failure(statement).what());
        attempt.busy = lockHeldElsewhere(rc) && !sqlite3_get_autocommit(files.db->handle);
        // Only a lock held elsewhere is worth another try; the transaction is still open then.
        if (!attempt.busy)
            break;
    }
    return attempt;
}

CommitOutcome SqliteDatabaseDirect::settle()
{
    const Unsettled commit = *unsettled;
    const auto cannotTell = [&](const char* what) {
        return unknown(commit.failure,
                       QStringLiteral("whether it reached the files cannot be told yet: %1").arg(QString::fromUtf8(what)));
    };
    try {
        reopen();
    } catch (const std::exception& e) {
        return cannotTell(e.what());
    }
    std::size_t holding = 0;
    for (const QString& schema : commit.schemas) {
        const QString text = QString::fromLatin1(read_statement).arg(schema);
        database::query q = files.db->prepare(text);
        std::list<std::tuple<std::optional<qint64>>> rows;
        if (!q || !bind_value(q.get(), 1, writer_id) || !database::get_rows_typed(q.get(), rows, files.db.get()))
            return cannotTell(files.db->failure(text).what());
        if (!rows.empty() && std::get<0>(rows.front()) == commit.mark)
            ++holding;
    }
    if (holding == 0) {
        unsettled.reset();
        return notMade(commit.failure);
    }
    if (holding < commit.schemas.size())
        return unknown(commit.failure, QStringLiteral("the files disagree: some hold it and some do not"));
    const QString again = commitMarkAgain(commit);
    if (!again.isEmpty())
        return unknown(commit.failure,
                       QStringLiteral("it reached the files, but they cannot be made to keep it yet: %1").arg(again));
    unsettled.reset();
    return {CommitOutcome::State::durable, commit.failure, QString()};
}

QString SqliteDatabaseDirect::commitMarkAgain(const Unsettled& commit)
{
    // The same files as the transaction, so the same directories are synced (a super-journal's
    // too when it wrote two files); the same mark, so a look-up after this commit, whether it
    // reached the files or not, reads what it read before.
    const QString begin = QStringLiteral("BEGIN TRANSACTION");
    if (!files.db->exec(begin))
        return QString::fromUtf8(files.db->failure(begin).what());
    try {
        for (const QString& schema : commit.schemas)
            writeMark(schema, commit.mark);
    } catch (const std::exception& e) {
        RollbackTransaction();
        return QString::fromUtf8(e.what());
    }
    const CommitAttempt attempt = commitOnce();
    if (attempt.committed)
        return QString();
    RollbackTransaction();
    return attempt.failure;
}

void SqliteDatabaseDirect::forgetWriter() noexcept
{
    // Not on a file that moved: a statement there could take the new file's journal for its own.
    if (marked_schemas.empty() || !files.db || !sqlite3_get_autocommit(files.db->handle) || filesMoved())
        return;
    for (const QString& schema : marked_schemas) {
        database::query q = files.db->prepare(QString::fromLatin1(forget_statement).arg(schema));
        if (q && bind_value(q.get(), 1, writer_id))
            files.db->step(q.get()); // a row left behind goes with its age
    }
}

void SqliteDatabaseDirect::clearAbandonedMarks(database& db, const QString& schema)
{
    database::query q = db.prepare(QString::fromLatin1(abandoned_statement).arg(schema));
    if (q && bind_value(q.get(), 1, tarvex::Clock::nowSecs() - abandoned_mark_age_s))
        db.step(q.get()); // what stays goes at a later first opening
}
