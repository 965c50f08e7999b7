/*
 * Numbers the writes that wait for storage and settles their resolvers. wait hands out rising
 * numbers; committed, refused and abandon all go through settleUpTo, which settles everything up
 * to a given number. One mutex guards the queue, the counters and the refusal text.
 */
#include "command_commits.h"

#include <algorithm>
#include <limits>

#include "commit_unknown.h"

template <class Settle>
void CommandCommits::settleUpTo(quint64 number, Settle settle)
{
    // Settled outside the lock: a settle posts the answer's continuation to its thread.
    std::deque<waiter> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // wait numbers and appends under one lock, so the queue is ascending and the first higher
        // number ends the search: with 3, 4 and 5 waiting, 4 takes out 3 and 4.
        while (!waiting_.empty() && waiting_.front().number <= number) {
            due.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
    }
    for (const waiter& w : due)
        settle(w.committed);
}

CommandCommits::~CommandCommits()
{
    abandon();
}

void CommandCommits::abandon()
{
    // The engine had taken each change: storage may still have committed it on the way out.
    const commit_unknown why(QStringLiteral("the server stopped before storage confirmed it"));
    settleUpTo(std::numeric_limits<quint64>::max(), [&why](const tarvex::Resolver<void>& w) { w.reject(why); });
}

quint64 CommandCommits::wait(tarvex::Resolver<void> committed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back({++last_, std::move(committed)});
    return last_;
}

int CommandCommits::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(waiting_.size());
}

quint64 CommandCommits::upcoming() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A look ahead that reserves nothing.
    return last_ + 1;
}

quint64 CommandCommits::confirmed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmed_;
}

void CommandCommits::committed(quint64 number)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A late confirmation with a lower number must not move this back. The lock ends before
        // settleUpTo, which takes the same mutex.
        confirmed_ = std::max(confirmed_, number);
    }
    settleUpTo(number, [](const tarvex::Resolver<void>& w) { w.resolve(); });
}

void CommandCommits::refused(quint64 number, const QString& fault)
{
    const commit_unknown why(fault);
    settleUpTo(number, [&why](const tarvex::Resolver<void>& w) { w.reject(why); });
}

void CommandCommits::storageRefuses(const QString& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Even an empty fault counts as refusing. Waiters are not touched here; refused settles them.
    refusal_ = fault;
}

void CommandCommits::storageTakesWrites()
{
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_.reset();
}

std::optional<QString> CommandCommits::refusal() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
}
