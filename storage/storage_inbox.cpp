/*
 * Passes each save set and confirmation request straight to the owning worker's gathering calls;
 * the three kinds of confirmation share one call, told apart by the enum value beside their
 * number.
 */
#include "storage_inbox.h"

#include "dbman.h"

StorageInbox::StorageInbox(DBMan& owner)
    : QObject(&owner),
      worker(owner)
{
}

void StorageInbox::saveSet(SaveSet set)
{
    worker.gatherSet(std::move(set));
}

void StorageInbox::confirm_stored(quint64 sequence)
{
    worker.gatherConfirmation(DBMan::Confirmation::stored, sequence);
}

void StorageInbox::confirm_downlinks_stored(quint64 batch)
{
    worker.gatherConfirmation(DBMan::Confirmation::downlinks, batch);
}

void StorageInbox::confirm_commands_stored(quint64 number)
{
    worker.gatherConfirmation(DBMan::Confirmation::commands, number);
}
