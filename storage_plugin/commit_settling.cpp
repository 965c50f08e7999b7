#include "commit_settling.h"

#include <QRandomGenerator>

#include "clock.h"
#include "database.h"
#include "followed_files.h"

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

// Whether the transaction has changed a page of `schema`'s file: its journal is opened with the
// first page it keeps. A file locked for writing from the transaction's start (BeginTransaction)
// may have none.
bool pagesWritten(sqlite3* handle, const QByteArray& schema)
{
    if (sqlite3_txn_state(handle, schema.constData()) != SQLITE_TXN_WRITE)
        return false;
    sqlite3_file* journal = nullptr;
    return sqlite3_file_control(handle, schema.constData(), SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK
        && journal && journal->pMethods;
}

} // namespace

CommitSettling::CommitSettling(FollowedFiles& followed) : files(followed), writer_id(newWriter()) {}

CommitSettling::~CommitSettling()
{
    forgetWriter();
}

qint64 CommitSettling::newWriter()
{
    // Positive, and never 0: the row of older servers.
    for (;;) {
        const auto id = static_cast<qint64>(QRandomGenerator::global()->generate64() >> 1);
        if (id != 0)
            return id;
    }
}

CommitOutcome CommitSettling::commit()
{
    if (!files.inTransaction())
        return {};
    const qint64 mark = ++last_mark;
    std::vector<QString> marked;
    try {
        marked = markTransaction(mark);
    } catch (const std::exception& e) {
        files.rollBack();
        return notMade(QString::fromUtf8(e.what()));
    }
    const CommitAttempt attempt = commitOnce();
    if (attempt.committed)
        return {};
    files.rollBack(); // when the engine has not ended the transaction itself
    if (marked.empty())
        return {}; // it wrote nothing: nothing to lose
    if (attempt.busy)
        return notMade(attempt.failure);
    unsettled = Unsettled{mark, std::move(marked), attempt.failure};
    return settle();
}

CommitOutcome CommitSettling::settleAgain()
{
    if (!unsettled)
        return {};
    return settle();
}

std::vector<QString> CommitSettling::markTransaction(qint64 mark)
{
    std::vector<QString> marked;
    for (const QString& schema : files.schemas()) {
        // Only a file the transaction writes anyway: marking another would make every commit one
        // of two files, and a commit of nothing one that writes.
        if (!pagesWritten(files.connection()->handle, schema.toUtf8()))
            continue;
        writeMark(schema, mark);
        journalFirstPage(schema);
        marked.push_back(schema);
        marked_schemas.insert(schema);
    }
    return marked;
}

void CommitSettling::writeMark(const QString& schema, qint64 mark)
{
    const QString text = QString::fromLatin1(mark_statement).arg(schema);
    database::query q = files.connection()->prepare(text);
    if (!q || !bind_value(q.get(), 1, writer_id) || !bind_value(q.get(), 2, mark)
        || !bind_value(q.get(), 3, tarvex::Clock::nowSecs()) || files.connection()->step(q.get()) != SQLITE_DONE)
        throw files.connection()->failure(text);
}

// SQLite changes a file's first page at every commit (its change counter) and journals it
// then, once it has locked readers out, unless the transaction changed that page already; the
// journal, synced before readers are locked out (coalescing_vfs.h), would then take one more
// sync while they wait. Writing the header's user version back as it stands changes nothing
// in the file but journals the page now. Read and written inside this writer's transaction,
// so no other writer's value is overwritten.
void CommitSettling::journalFirstPage(const QString& schema)
{
    const QString read = QStringLiteral("PRAGMA %1.user_version").arg(schema);
    qint64 version = 0;
    {
        database::query q = files.connection()->prepare(read);
        if (!q || files.connection()->step(q.get()) != SQLITE_ROW)
            throw files.connection()->failure(read);
        version = sqlite3_column_int64(q.get(), 0);
    }
    const QString write = QStringLiteral("PRAGMA %1.user_version = %2").arg(schema).arg(version);
    database::query q = files.connection()->prepare(write);
    if (!q || files.connection()->step(q.get()) != SQLITE_DONE)
        throw files.connection()->failure(write);
}

CommitSettling::CommitAttempt CommitSettling::commitOnce()
{
    const QString statement = QStringLiteral("COMMIT TRANSACTION");
    CommitAttempt attempt;
    for (int tries = 0; tries < commit_attempts; ++tries) {
        database::query q = files.connection()->prepare(statement);
        const int rc = q ? files.connection()->step(q.get()) : files.connection()->errcode();
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
            attempt.committed = true;
            return attempt;
        }
        attempt.failure = QString::fromUtf8(files.connection()->failure(statement).what());
        attempt.busy = lockHeldElsewhere(rc) && files.inTransaction();
        // Only a lock held elsewhere is worth another try; the transaction is still open then.
        if (!attempt.busy)
            break;
    }
    return attempt;
}

CommitOutcome CommitSettling::settle()
{
    const Unsettled commit = *unsettled;
    const auto cannotTell = [&](const char* what) {
        return unknown(commit.failure,
                       QStringLiteral("whether it reached the files cannot be told yet: %1").arg(QString::fromUtf8(what)));
    };
    try {
        files.reopen();
    } catch (const std::exception& e) {
        return cannotTell(e.what());
    }
    std::size_t holding = 0;
    for (const QString& schema : commit.schemas) {
        const QString text = QString::fromLatin1(read_statement).arg(schema);
        database::query q = files.connection()->prepare(text);
        std::list<std::tuple<std::optional<qint64>>> rows;
        if (!q || !bind_value(q.get(), 1, writer_id) || !database::get_rows_typed(q.get(), rows, files.connection().get()))
            return cannotTell(files.connection()->failure(text).what());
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

QString CommitSettling::commitMarkAgain(const Unsettled& commit)
{
    // The same files as the transaction, so the same journals' ends are synced (a
    // super-journal's directory too when it wrote two files); the same mark, so a look-up
    // after this commit, whether it reached the files or not, reads what it read before.
    const QString begin = QStringLiteral("BEGIN TRANSACTION");
    if (!files.connection()->exec(begin))
        return QString::fromUtf8(files.connection()->failure(begin).what());
    try {
        for (const QString& schema : commit.schemas)
            writeMark(schema, commit.mark);
    } catch (const std::exception& e) {
        files.rollBack();
        return QString::fromUtf8(e.what());
    }
    const CommitAttempt attempt = commitOnce();
    if (attempt.committed)
        return QString();
    files.rollBack();
    return attempt.failure;
}

void CommitSettling::forgetWriter() noexcept
{
    // Not on a file that moved: a statement there could take the new file's journal for its own.
    if (marked_schemas.empty() || !files.connection() || files.inTransaction() || files.moved())
        return;
    for (const QString& schema : marked_schemas) {
        database::query q = files.connection()->prepare(QString::fromLatin1(forget_statement).arg(schema));
        if (q && bind_value(q.get(), 1, writer_id))
            files.connection()->step(q.get()); // a row left behind goes with its age
    }
}

void CommitSettling::clearAbandonedMarks(database& db, const QString& schema)
{
    database::query q = db.prepare(QString::fromLatin1(abandoned_statement).arg(schema));
    if (q && bind_value(q.get(), 1, tarvex::Clock::nowSecs() - abandoned_mark_age_s))
        db.step(q.get()); // what stays goes at a later first opening
}
