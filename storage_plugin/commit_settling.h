#pragma once
// How a storage instance commits, and settles a commit whose outcome the engine left unknown.
//
// Every transaction that writes marks itself: in each file it writes it puts its mark into this
// writer's own row of commit_marker (the writer is the instance: a random id chosen when it is
// made and kept across reopenings; the mark counts its transactions; the time says when the row
// was last written). A commit that fails leaves the transaction either not made (the engine was
// refused a lock and kept the transaction open: it is rolled back) or, for any other failure, of
// unknown outcome: the engine may have ended the transaction after its commit point (the sync
// that makes the journal's end durable failing once the journal is gone or empty leaves the
// transaction in the files although COMMIT failed). An unknown one is settled at once, and
// again at every SettleCommit until it is known:
//   1. the files are opened afresh: the failed connection may keep pages of its own, and the
//      new one rolls back a journal the failure left hot;
//   2. this writer's row is read in every file the transaction wrote. Holding its mark in all,
//      the transaction is in the files; in none, it is not, and it may be written again; files
//      that disagree, or cannot be read, leave it unknown;
//   3. found, it is in the files as the system holds them, perhaps not yet on disk: a power cut
//      could still bring back the journal whose end was not synced, and roll it back. One more
//      commit writing the same mark into the same files makes them durable as they stand now:
//      once it returns, the transaction is durable. Failing, it leaves the outcome unknown
//      and the mark as it was, for the next look-up.
// Each writer reads only its own row, so nothing another writer commits meanwhile (another
// instance, another process on the same files) makes a transaction look stored, or lost.
//
// The table stays small: a writer's rows go at its clean close, and the process's first opening
// removes the rows of writers untouched for 30 days (a process killed before its close). A
// commit that reached the files wrote its row's time then, so only one left unsettled for 30
// days could lose its row to that. The one row of older servers (id 0, no time) is left as it is:
// an older server may still be writing it.
#include <QString>
#include <optional>
#include <set>
#include <vector>

#include "idatabase.h"

class database;
class FollowedFiles;

class CommitSettling {
public:
    // Commits on `files`' connection, as a new writer.
    explicit CommitSettling(FollowedFiles& files);
    // A clean close: this writer's rows leave the commit markers.
    ~CommitSettling();
    CommitSettling(const CommitSettling&) = delete;
    CommitSettling& operator=(const CommitSettling&) = delete;

    // Commits the open transaction (IDatabase::CommitTransaction).
    CommitOutcome commit();
    // Asks the files again about a commit left unknown (IDatabase::SettleCommit).
    CommitOutcome settleAgain();

    // This writer's row in the commit markers.
    qint64 writer() const { return writer_id; }

    // How often a busy COMMIT is tried in all (each try waits out the busy handler).
    static const int commit_attempts = 3;
    // The process's first opening removes the marks of writers untouched this long.
    static const qint64 abandoned_mark_age_s = 30 * 24 * 3600;
    // Removes from `schema`'s commit marker the rows of writers untouched for that long.
    static void clearAbandonedMarks(database& db, const QString& schema);

private:
    // A commit whose outcome is not known yet.
    struct Unsettled {
        qint64 mark = 0;
        std::vector<QString> schemas; // the files it wrote, where its mark stands if it was made
        QString failure;              // how its commit failed
    };
    struct CommitAttempt {
        bool committed = false;
        bool busy = false; // refused for a lock held elsewhere, the transaction still open
        QString failure;
    };

    static qint64 newWriter();
    std::vector<QString> markTransaction(qint64 mark);
    void writeMark(const QString& schema, qint64 mark);
    void journalFirstPage(const QString& schema);
    CommitAttempt commitOnce();
    CommitOutcome settle();
    QString commitMarkAgain(const Unsettled& commit);
    void forgetWriter() noexcept;

    FollowedFiles& files;
    const qint64 writer_id;
    qint64 last_mark = 0;
    std::optional<Unsettled> unsettled;
    std::set<QString> marked_schemas; // every file this writer ever marked
};
