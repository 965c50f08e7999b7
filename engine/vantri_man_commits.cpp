// VantriMan: the commands' writes answered once storage has committed them (command_commits.h).
#include "vantri_man.h"

void VantriMan::await_commit(tarvex::Resolver<void> committed)
{
    const quint64 number = command_commits->wait(std::move(committed));
    // Nothing the commands wrote stays for a periodic save: the set leaves now, with every
    // message and status that waited, and the confirmation follows it.
    batches.flushAll();
    emit db_confirm_commands_stored(number);
}

void VantriMan::commands_stored(quint64 number)
{
    command_commits->committed(number);
}

void VantriMan::commands_refused(quint64 number, QString fault)
{
    command_commits->refused(number, fault);
}
