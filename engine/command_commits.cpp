#include "command_commits.h"

#include "commit_refused.h"
#include "engine_access.h"

template <class Settle>
quint64 CommandCommits::settleUpTo(quint64 number, Settle settle)
{
    while (!waiting_.empty() && waiting_.front().number <= number) {
        settle(waiting_.front().committed);
        waiting_.pop_front();
    }
    if (number < out_)
        return 0; // a later confirmation is out: the rest ride it
    // Those that came while this one was out go together now.
    out_ = waiting_.empty() ? 0 : last_;
    return out_;
}

CommandCommits::~CommandCommits()
{
    for (const waiter& w : waiting_)
        w.committed.reject(engine_unavailable());
}

quint64 CommandCommits::wait(tarvex::Resolver<void> committed)
{
    waiting_.push_back({++last_, std::move(committed)});
    if (out_ != 0)
        return 0;
    out_ = last_;
    return out_;
}

quint64 CommandCommits::committed(quint64 number)
{
    return settleUpTo(number, [](const tarvex::Resolver<void>& w) { w.resolve(); });
}

quint64 CommandCommits::refused(quint64 number, const QString& fault)
{
    const commit_refused why(fault);
    return settleUpTo(number, [&why](const tarvex::Resolver<void>& w) { w.reject(why); });
}
