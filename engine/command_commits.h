#pragma once
// CommandCommits: the commands' writes waiting for storage to commit them. A command that
// wrote asks for a commit once its change has reached the engine; the engine flushes its
// batches and asks storage to confirm that everything sent before is committed, through the
// same transactions that make station messages durable. One confirmation is out at a time:
// writes that come while it is out wait in the batches and ride the next one together (group
// commit). No write ever waits for a periodic save.
//
// Pace: when a confirmation comes back and writes wait, the next is asked for at once. A
// commit keeps the commands' own reads (access checks, the records a write names) out of the
// file only while it writes the database itself and ends its journal: storage's file layer
// puts the journal on disk before SQLite locks readers out, so back to back commits still leave
// readers a window as long as a sync, on a disk of any speed, and a write never waits for a
// pause between commits.
//
// Invariants: waiters settle in the order they came, each exactly once: resolved once storage
// confirms a number at or past theirs, rejected (commit_refused, naming storage's fault) when
// storage refuses writes while their confirmation waits there, and rejected with
// engine_unavailable when the engine goes away first. A confirmation that comes back late, for
// waiters already refused, settles nothing. Engine thread.
#include <QString>
#include <QtGlobal>
#include <deque>

#include "promise.h"

class CommandCommits {
public:
    CommandCommits() = default;
    ~CommandCommits();
    CommandCommits(const CommandCommits&) = delete;
    CommandCommits& operator=(const CommandCommits&) = delete;

    // A write waits for the commit of everything the engine holds now. True when the engine is
    // to ask for a confirmation now (ask()): none is out or due; else the write rides that one.
    bool wait(tarvex::Resolver<void> committed);
    // The confirmation to ask storage for now, after a flush of every batch: it covers every
    // write waiting.
    quint64 ask();
    // Storage committed everything sent before confirmation `number`: its waiters and those
    // before them are resolved. True when the next confirmation is to be asked for now
    // (ask()); false when none waits or a later one is out.
    bool committed(quint64 number);
    // Storage refuses writes, `fault` being why, with confirmation `number` waiting behind them:
    // its waiters and those before them are rejected. True as committed().
    bool refused(quint64 number, const QString& fault);

    int waiting() const { return int(waiting_.size()); }
    // The confirmation at storage now, 0 when none.
    quint64 out() const { return out_; }

private:
    struct waiter {
        quint64 number;
        tarvex::Resolver<void> committed;
    };

    // Settles the waiters up to `number` with `settle`; true when the next confirmation is to
    // be asked for (none later is out, and writes wait).
    template <class Settle>
    bool settleUpTo(quint64 number, Settle settle);

    std::deque<waiter> waiting_;
    quint64 last_ = 0;        // the number the latest waiter got
    quint64 out_ = 0;         // the confirmation at storage
    bool due_ = false;        // the next confirmation is due, and not asked for yet
};
