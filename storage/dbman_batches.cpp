// The storage worker's one policy for every batch: one transaction, whatever the batch holds.
// A batch is tried whole, and once more; a batch refused for what some row holds is written
// again in one transaction in which each part storage refuses is undone to its savepoint and
// halved, down to the refused rows, which alone are left out. So a batch commits whole (less
// its refused rows) or not at all, and a crash never leaves part of it stored. A commit whose
// outcome storage cannot tell holds its batch until storage settles it (held_commit.h).
#include "dbman.h"

#include "clock.h"
#include "idatabase.h"
#include "logger.h"
#include "scope_transaction.h"
#include "storage_refusal.h"

namespace {

// The engine gave up the whole transaction while a part was refused (a conflict that rolls
// back all, rather than the statement alone): what ran before it is gone, and the batch goes
// again with what was learned.
struct transaction_lost {};

} // namespace

void DBMan::inTransaction(const std::function<void()>& work)
{
    // A set whose commit storage could not settle is asked about before anything is written
    // again. Its write stays first in line, so the work here is that same set: durable, it is
    // done; not made, it is written now.
    if (held_commit.settledDurable(*storage))
        return;
    // A rolled-back station history row must be written again on the next try.
    const QHash<unsigned int, unsigned int> marks = history_marks;
    try {
        ScopeTransaction transaction(*storage);
        work();
        held_commit.commit(transaction);
    } catch (...) {
        history_marks = marks;
        throw;
    }
}

void DBMan::reportFailure(tarvex::RateLimitedReport* report, const QString& line)
{
    if (!report) {
        log_operator(_logger(), ERROR) << line;
        return;
    }
    if (const qint64 n = report->count(tarvex::Clock::nowMs()))
        log_operator(_logger(), ERROR) << line << report->tail(n);
}

int DBMan::writeBatch(const QString& what, int count, const std::function<void()>& writeAll,
                      const std::function<void(int)>& writeItem, const std::function<QString(int)>& describe,
                      std::vector<bool>* written)
{
    BatchProgress alone;
    BatchProgress& progress = current_progress ? *current_progress : alone;
    if (written)
        written->assign(static_cast<size_t>(count), true);
    for (int attempt = 1; attempt <= 2 && !progress.apart; ++attempt) {
        try {
            inTransaction(writeAll);
            return count;
        } catch (const storage_refusal::refused_for_now&) {
            throw; // a commit of unknown outcome: its line is written, the batch waits
        } catch (const std::exception& e) {
            const bool storages_own = !storage_refusal::refusesWhatTheRowsHold(e);
            const char* next = attempt == 1     ? " (rolled back, trying once more): "
                               : storages_own ? " again (rolled back, kept for a later try): "
                                              : " again (rolled back, writing them again without what storage refuses): ";
            // While storage keeps refusing, every retry would write these two lines again.
            tarvex::RateLimitedReport* report = !storages_own ? nullptr : attempt == 1 ? &first_try_report : &held_report;
            reportFailure(report, QStringLiteral("Saving %1 %2 failed%3%4")
                                      .arg(count)
                                      .arg(what, QString::fromLatin1(next), QString::fromUtf8(e.what())));
            if (attempt == 2 && storages_own)
                throw storage_refusal::refused_for_now(storage_refusal::faultOf(e));
        }
    }
    // The whole batch was just refused twice for what some row holds.
    if (!progress.apart) {
        progress.apart = true;
        progress.failing.insert({0, count});
    }
    writeWithoutRefusedRows(what, count, progress, writeItem, describe);

    const int dropped = static_cast<int>(progress.refused.size());
    if (written)
        for (int i : progress.refused)
            (*written)[static_cast<size_t>(i)] = false;
    if (dropped > 0)
        log_operator(_logger(), ERROR) << "Dropped " << dropped << " of " << count << " " << what
                                       << " that storage refused; " << count - dropped << " saved";
    return count - dropped;
}

void DBMan::writeWithoutRefusedRows(const QString& what, int count, BatchProgress& progress,
                                    const std::function<void(int)>& writeItem,
                                    const std::function<QString(int)>& describe)
{
    // Every lost transaction adds a refused row or a part known to fail whole, neither of
    // which is tried again, so this ends.
    for (;;) {
        try {
            inTransaction([&] { writePart(0, count, progress, writeItem, describe); });
            return;
        } catch (const transaction_lost&) {
            log_operator(_logger(), ERROR) << "Saving " << count << " " << what
                                           << " lost its transaction to a refused row; writing them again";
        } catch (const storage_refusal::refused_for_now&) {
            throw;
        } catch (const std::exception& e) {
            if (storage_refusal::refusesWhatTheRowsHold(e))
                throw;
            reportFailure(&held_apart_report,
                          QStringLiteral("Saving %1 %2 failed (rolled back, kept for a later try): %3")
                              .arg(count)
                              .arg(what, QString::fromUtf8(e.what())));
            throw storage_refusal::refused_for_now(storage_refusal::faultOf(e));
        }
    }
}

void DBMan::writePart(int from, int to, BatchProgress& progress, const std::function<void(int)>& writeItem,
                      const std::function<QString(int)>& describe)
{
    // A part is written whole or, refused, undone and halved, until a part of one row is left
    // out alone: a refused row in a set of thousands costs a few savepoints, not a statement
    // per row more, and never a commit of its own.
    if (from >= to)
        return;
    const bool one_row = to - from == 1;
    if (one_row || !progress.failing.count({from, to})) {
        if (tryPart(from, to, progress, writeItem, describe) || one_row)
            return;
    }
    const int middle = from + (to - from) / 2;
    writePart(from, middle, progress, writeItem, describe);
    writePart(middle, to, progress, writeItem, describe);
}

bool DBMan::tryPart(int from, int to, BatchProgress& progress, const std::function<void(int)>& writeItem,
                    const std::function<QString(int)>& describe)
{
    if (to - from == 1 && progress.refused.count(from))
        return true; // left out, and named, before
    const QHash<unsigned int, unsigned int> marks = history_marks;
    storage->BeginSavepoint();
    try {
        for (int i = from; i < to; ++i)
            if (!progress.refused.count(i))
                writeItem(i);
        storage->ReleaseSavepoint();
        return true;
    } catch (const std::exception& e) {
        if (!storage_refusal::refusesWhatTheRowsHold(e))
            throw; // the whole transaction goes, and the batch waits
        history_marks = marks;
        bool kept = true;
        try {
            storage->RollbackToSavepoint();
        } catch (const std::exception&) {
            kept = false;
        }
        if (to - from > 1) {
            progress.failing.insert({from, to});
        } else {
            progress.refused.insert(from);
            if (static_cast<int>(progress.refused.size()) <= dropped_items_named)
                log_operator(_logger(), ERROR) << "Dropped " << describe(from) << ": " << QString::fromUtf8(e.what());
        }
        if (!kept)
            throw transaction_lost{};
        return false;
    }
}
