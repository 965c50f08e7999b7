/*
 * Commits a transaction and remembers whether its outcome is still open. Both public methods pass
 * what storage answers through take(), which alone changes holding_. A caller asks
 * settledDurable() before writing a set again, then commits only if it returned false.
 */
#include "held_commit.h"

#include <stdexcept>

#include "clock.h"
#include "logger.h"
#include "scope_transaction.h"
#include "storage_refusal.h"

void HeldCommit::commit(ScopeTransaction& transaction)
{
    const CommitOutcome outcome = transaction.Commit();
    if (!take(outcome))
        throw std::runtime_error(outcome.failure.toStdString());
}

bool HeldCommit::settledDurable(IDatabase& storage)
{
    if (!holding_)
        return false;
    if (take(storage.SettleCommit()))
        return true;
    log_operator(_logger(), DEBUG) << "A failed commit did not reach the files; its batch is written again";
    return false;
}

bool HeldCommit::take(const CommitOutcome& outcome)
{
    using State = CommitOutcome::State;
    // Set before the switch, so the throw below leaves the commit held, while either known outcome
    // releases it.
    holding_ = outcome.state == State::unknown;
    switch (outcome.state) {
    case State::durable:
        if (!outcome.failure.isEmpty())
            log_operator(_logger(), WARNING) << "A commit failed after reaching the files (" << outcome.failure
                                             << "); its batch is stored and is not written again";
        return true;
    case State::not_made: return false;
    case State::unknown: break;
    }
    // The rate limit affects only the log line; the refusal is thrown every time.
    if (const qint64 n = unknown_report_.count(tarvex::Clock::nowMs()))
        log_operator(_logger(), ERROR) << "A failed commit (" << outcome.failure << ") is not known to be stored: "
                                       << outcome.unsettled << "; its batch is kept until it is known"
                                       << unknown_report_.tail(n);
    throw storage_refusal::refused_for_now(outcome.unsettled.toStdString());
}
