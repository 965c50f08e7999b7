#include "command_commits.h"

#include "commit_refused.h"
#include "engine_access.h"

template <class Settle>
void CommandCommits::settleUpTo(quint64 number, Settle settle)
{
    while (!waiting_.empty() && waiting_.front().number <= number) {
        settle(waiting_.front().committed);
        waiting_.pop_front();
    }
}

CommandCommits::~CommandCommits()
{
    for (const waiter& w : waiting_)
        w.committed.reject(engine_unavailable());
}

quint64 CommandCommits::wait(tarvex::Resolver<void> committed)
{
    waiting_.push_back({++last_, std::move(committed)});
    return last_;
}

void CommandCommits::committed(quint64 number)
{
    settleUpTo(number, [](const tarvex::Resolver<void>& w) { w.resolve(); });
}

void CommandCommits::refused(quint64 number, const QString& fault)
{
    const commit_refused why(fault);
    settleUpTo(number, [&why](const tarvex::Resolver<void>& w) { w.reject(why); });
}
