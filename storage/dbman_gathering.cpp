// The storage worker's gathering of what comes in through its inbox (storage_inbox.h): the
// sets and confirmations that queued while a commit ran go into the next one together.
#include "dbman.h"

#include "queued_call.h"
#include "storage_inbox.h"

void DBMan::gatherSet(SaveSet set)
{
    gathered_sets.push_back(std::move(set));
    writeGatheredLater();
}

void DBMan::gatherConfirmation(Confirmation kind, quint64 number)
{
    gathered_confirmations.push_back({kind, number});
    if (kind == Confirmation::commands)
        refuseCommandsWhileHeld(number);
    writeGatheredLater();
}

void DBMan::writeGatheredLater()
{
    if (gathered_write_posted)
        return;
    gathered_write_posted = true;
    // Posted behind everything that queued meanwhile, which is gathered before it runs.
    tarvex::post_queued(inbox_, [this] {
        gathered_write_posted = false;
        writeGathered();
    });
}

void DBMan::writeGathered()
{
    if (gathered_sets.empty() && gathered_confirmations.empty())
        return;
    std::vector<SaveSet> sets = std::move(gathered_sets);
    std::vector<std::pair<Confirmation, quint64>> confirmations = std::move(gathered_confirmations);
    gathered_sets.clear();
    gathered_confirmations.clear();

    quint64 last_command = 0;
    for (const auto& c : confirmations)
        if (c.first == Confirmation::commands)
            last_command = c.second;
    // Held back already, storage answered each command's confirmation as it came.
    const bool was_holding = held_writes.holding();
    saveSets(std::move(sets), [this, confirmations] {
        for (const auto& c : confirmations)
            emitConfirmation(c.first, c.second);
    });
    if (last_command != 0 && !was_holding)
        refuseCommandsWhileHeld(last_command);
}

void DBMan::emitConfirmation(Confirmation kind, quint64 number)
{
    switch (kind) {
    case Confirmation::stored: emit stored_up_to(number); break;
    case Confirmation::downlinks: emit downlinks_stored_up_to(number); break;
    case Confirmation::commands: emit commands_stored_up_to(number); break;
    }
}
