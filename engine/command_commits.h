#pragma once
// CommandCommits: the commands' writes waiting for storage to commit them. A command that
// wrote asks for a commit once its change has reached the engine; the engine flushes its
// batches at once and asks storage to confirm that everything sent before is committed,
// through the same transactions that make station messages durable. Each write asks for its
// own confirmation: storage gathers every set and confirmation that queued behind the commit
// it was making into the next one (group commit on storage's side), so the commits follow one
// another without waiting for the engine between them, and no write ever waits for a periodic
// save.
//
// A commit keeps the commands' own reads (access checks, the records a write names) out of the
// file only while it writes the database itself and ends its journal: storage's file layer
// puts the journal on disk before SQLite locks readers out, so back to back commits still leave
// readers a window as long as a sync, on a disk of any speed.
//
// Invariants: waiters settle in the order they came, each exactly once: resolved once storage
// confirms a number at or past theirs, rejected with commit_unknown (naming storage's fault)
// when storage refuses writes while their confirmation waits there (their change is in the
// engine and in storage's hands, which write it only if storage takes writes again before the
// server stops), and rejected with commit_unknown as well when the engine goes away first. A
// confirmation that comes back late, for waiters already settled, settles nothing. A write
// waits on the engine thread; storage settles from its own thread, straight at its commit: the
// answer then leaves without a trip through the engine, whose thread is busy with the stations'
// traffic and every write's change.
//
// It also keeps whether storage refuses writes now, as storage says it (any thread): a command
// that would write is refused before anything of it is done while it does, so that no change
// waits in memory for a storage that may never take it.
#include <QString>
#include <QtGlobal>
#include <deque>
#include <mutex>
#include <optional>

#include "promise.h"

class CommandCommits {
public:
    CommandCommits() = default;
    ~CommandCommits();
    CommandCommits(const CommandCommits&) = delete;
    CommandCommits& operator=(const CommandCommits&) = delete;

    // A write waits for the commit of everything the engine holds now: the confirmation to ask
    // storage for, after a flush of every batch. Engine thread.
    quint64 wait(tarvex::Resolver<void> committed);
    // Storage committed everything sent before confirmation `number`: its waiters and those
    // before them are resolved. Any thread.
    void committed(quint64 number);
    // Storage refuses writes, `fault` being why, with confirmation `number` waiting behind them:
    // its waiters and those before them are told their outcome is not known. Any thread.
    void refused(quint64 number, const QString& fault);
    // The engine is going: every write still waiting is told its outcome is not known. Any thread.
    void abandon();

    // Storage refuses writes for a reason of its own (`fault`) / takes them again. Any thread.
    void storageRefuses(const QString& fault);
    void storageTakesWrites();
    // What storage said as it began refusing writes, while it refuses them. Any thread.
    std::optional<QString> refusal() const;

    int waiting() const;
    // The confirmation the next waiter will get: storage commits everything the engine has
    // handed it by now before it confirms that one. Any thread.
    quint64 upcoming() const;
    // The highest confirmation storage has confirmed so far. Any thread.
    quint64 confirmed() const;

private:
    struct waiter {
        quint64 number;
        tarvex::Resolver<void> committed;
    };

    template <class Settle>
    void settleUpTo(quint64 number, Settle settle);

    mutable std::mutex mutex_;
    std::deque<waiter> waiting_;
    quint64 last_ = 0; // the number the latest waiter got
    std::optional<QString> refusal_;
    quint64 confirmed_ = 0;
};
