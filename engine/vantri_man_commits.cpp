// VantriMan: the commands' writes answered once storage has committed them (command_commits.h).
#include "vantri_man.h"

#include <algorithm>
#include <limits>

#include "clock.h"

void VantriMan::await_commit(tarvex::Resolver<void> committed)
{
    if (command_commits.wait(std::move(committed)))
        askCommandsConfirmation();
}

void VantriMan::commands_stored(quint64 number)
{
    askCommandsConfirmationAt(command_commits.committed(number, tarvex::Clock::nowMs()));
}

void VantriMan::commands_refused(quint64 number, QString fault)
{
    askCommandsConfirmationAt(command_commits.refused(number, fault, tarvex::Clock::nowMs()));
}

void VantriMan::askCommandsConfirmationAt(qint64 due_ms)
{
    if (due_ms == CommandCommits::kNone)
        return;
    const qint64 wait_ms = due_ms - tarvex::Clock::nowMs();
    if (wait_ms <= 0)
        askCommandsConfirmation();
    else
        commit_pacing->start(int(std::min<qint64>(wait_ms, std::numeric_limits<int>::max())));
}

void VantriMan::askCommandsConfirmation()
{
    commit_pacing->stop();
    // Nothing the commands wrote stays for a periodic save: the set leaves now, with every
    // message and status that waited, and the confirmation follows it.
    batches.flushAll();
    emit db_confirm_commands_stored(command_commits.ask(tarvex::Clock::nowMs()));
}
