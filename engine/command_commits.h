#pragma once
// CommandCommits: the commands' writes waiting for storage to commit them. A command that
// wrote asks for a commit once its change has reached the engine; the engine flushes its
// batches and asks storage to confirm that everything sent before is committed, through the
// same transactions that make station messages durable. One confirmation is out at a time:
// writes that come while it is out wait in the batches and ride the next one together (group
// commit), which the engine asks for as soon as the one out comes back. No write ever waits
// for a periodic save.
//
// Invariants: waiters settle in the order they came, each exactly once: resolved once storage
// confirms a number at or past theirs, rejected (commit_refused, naming storage's fault) when
// storage refuses writes while their confirmation waits there, and rejected with
// engine_unavailable when the engine goes away first. A confirmation that comes back late, for
// waiters already refused, settles nothing. Engine thread only.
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

    // A write waits for the commit of everything the engine holds now. Returns the number of
    // the confirmation to ask storage for now (after a flush of every batch), 0 when one is out
    // already: the write then rides the next.
    quint64 wait(tarvex::Resolver<void> committed);
    // Storage committed everything sent before confirmation `number`: its waiters and those
    // before them are resolved. Returns the confirmation to ask for next, 0 when none waits.
    quint64 committed(quint64 number);
    // Storage refuses writes, `fault` being why, with confirmation `number` waiting behind them:
    // its waiters and those before them are rejected. Returns the confirmation to ask for next.
    quint64 refused(quint64 number, const QString& fault);

    int waiting() const { return int(waiting_.size()); }
    // The confirmation at storage now, 0 when none.
    quint64 out() const { return out_; }

private:
    struct waiter {
        quint64 number;
        tarvex::Resolver<void> committed;
    };

    // Settles the waiters up to `number` with `settle`, then names the next confirmation.
    template <class Settle>
    quint64 settleUpTo(quint64 number, Settle settle);

    std::deque<waiter> waiting_;
    quint64 last_ = 0; // the number the latest waiter got
    quint64 out_ = 0;
};
