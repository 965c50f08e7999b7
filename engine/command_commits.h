#pragma once
// CommandCommits: the commands' writes waiting for storage to commit them. A command that
// wrote asks for a commit once its change has reached the engine; the engine flushes its
// batches and asks storage to confirm that everything sent before is committed, through the
// same transactions that make station messages durable. One confirmation is out at a time:
// writes that come while it is out wait in the batches and ride the next one together (group
// commit). No write ever waits for a periodic save.
//
// Pace: a write that finds storage idle is asked about at once. When a confirmation comes back
// and writes wait, the next is asked for once storage has rested half as long as the last one
// took (flush to confirmation): a commit holds the file's lock, which keeps out the commands' own
// reads (access checks, the records a write names), so back to back commits would starve the
// very commands that wait for them; paced, they take at most two thirds of storage's time, and
// each carries every write that came meanwhile, on a disk of any speed. Readers behind a commit
// try again as soon as its lock is lowered, so half a commit's time lets them through: with 64
// writers a rest as long as the commit kept each write longer from the next, a quarter of it
// starved their reads.
//
// Invariants: waiters settle in the order they came, each exactly once: resolved once storage
// confirms a number at or past theirs, rejected (commit_refused, naming storage's fault) when
// storage refuses writes while their confirmation waits there, and rejected with
// engine_unavailable when the engine goes away first. A confirmation that comes back late, for
// waiters already refused, settles nothing. Times are milliseconds on one clock. Engine thread.
#include <QString>
#include <QtGlobal>
#include <deque>

#include "promise.h"

class CommandCommits {
public:
    static constexpr qint64 kNone = -1;

    CommandCommits() = default;
    ~CommandCommits();
    CommandCommits(const CommandCommits&) = delete;
    CommandCommits& operator=(const CommandCommits&) = delete;

    // A write waits for the commit of everything the engine holds now. True when the engine is
    // to ask for a confirmation now (ask()): none is out or due; else the write rides that one.
    bool wait(tarvex::Resolver<void> committed);
    // The confirmation to ask storage for now, after a flush of every batch: it covers every
    // write waiting. `now_ms`: when it leaves.
    quint64 ask(qint64 now_ms);
    // Storage committed everything sent before confirmation `number`: its waiters and those
    // before them are resolved. When the next confirmation is due (ask() then), kNone when
    // none waits or a later one is out.
    qint64 committed(quint64 number, qint64 now_ms);
    // Storage refuses writes, `fault` being why, with confirmation `number` waiting behind them:
    // its waiters and those before them are rejected. When the next is due, as committed().
    qint64 refused(quint64 number, const QString& fault, qint64 now_ms);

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
    qint64 asked_at_ms_ = 0;  // when the one out (or the last) left
};
