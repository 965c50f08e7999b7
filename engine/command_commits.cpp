#include "command_commits.h"

#include <algorithm>

#include "commit_refused.h"
#include "engine_access.h"

template <class Settle>
bool CommandCommits::settleUpTo(quint64 number, Settle settle)
{
    while (!waiting_.empty() && waiting_.front().number <= number) {
        settle(waiting_.front().committed);
        waiting_.pop_front();
    }
    if (number < out_ || due_)
        return false; // a later confirmation is out, or due already: the rest ride it
    out_ = 0;
    due_ = !waiting_.empty();
    return due_;
}

CommandCommits::~CommandCommits()
{
    for (const waiter& w : waiting_)
        w.committed.reject(engine_unavailable());
}

bool CommandCommits::wait(tarvex::Resolver<void> committed)
{
    waiting_.push_back({++last_, std::move(committed)});
    if (out_ != 0 || due_)
        return false;
    due_ = true;
    return true;
}

quint64 CommandCommits::ask(qint64 now_ms)
{
    due_ = false;
    asked_at_ms_ = now_ms;
    out_ = last_;
    return out_;
}

qint64 CommandCommits::committed(quint64 number, qint64 now_ms)
{
    if (!settleUpTo(number, [](const tarvex::Resolver<void>& w) { w.resolve(); }))
        return kNone;
    return now_ms + std::max<qint64>(0, now_ms - asked_at_ms_) / 2;
}

qint64 CommandCommits::refused(quint64 number, const QString& fault, qint64 now_ms)
{
    const commit_refused why(fault);
    if (!settleUpTo(number, [&why](const tarvex::Resolver<void>& w) { w.reject(why); }))
        return kNone;
    // Storage answers at once while it refuses: nothing to rest from.
    return now_ms;
}
