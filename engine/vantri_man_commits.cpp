// VantriMan: the commands' writes answered once storage has committed them (command_commits.h).
#include "vantri_man.h"

void VantriMan::await_commit(tarvex::Resolver<void> committed)
{
    if (command_commits.wait(std::move(committed)))
        askCommandsConfirmation();
}

void VantriMan::commands_stored(quint64 number)
{
    if (command_commits.committed(number))
        askCommandsConfirmation();
}

void VantriMan::commands_refused(quint64 number, QString fault)
{
    if (command_commits.refused(number, fault))
        askCommandsConfirmation();
}

void VantriMan::askCommandsConfirmation()
{
    // Nothing the commands wrote stays for a periodic save: the set leaves now, with every
    // message and status that waited, and the confirmation follows it.
    batches.flushAll();
    emit db_confirm_commands_stored(command_commits.ask());
}
