#include "command_commits.h"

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

quint64 CommandCommits::ask()
{
    due_ = false;
    out_ = last_;
    return out_;
}

bool CommandCommits::committed(quint64 number)
{
    return settleUpTo(number, [](const tarvex::Resolver<void>& w) { w.resolve(); });
}

bool CommandCommits::refused(quint64 number, const QString& fault)
{
    const commit_refused why(fault);
    return settleUpTo(number, [&why](const tarvex::Resolver<void>& w) { w.reject(why); });
}
