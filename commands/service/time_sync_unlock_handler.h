#pragma once
// "time_sync_unlock": reads, and for an administrator (by role in the client scope) sets,
// the engine's time-synchronisation lock. A change is stored with the engine's next commit and
// read back at the next start; the setting TIME_SYNC_LOCKED is where a store that never kept one
// starts.
//   "lock" absent: only reported; present: true or a non-zero number locks, anything else
//   (false, 0, null, text) unlocks.
#include <QJsonDocument>
#include <memory>

#include "command.h"
#include "command_services.h"

class TimeSincUnlockApiHandler {
public:
    explicit TimeSincUnlockApiHandler(std::shared_ptr<EngineApi> door);
    static std::shared_ptr<TimeSincUnlockApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    // Runs once the runner found an administrator in the scope.
    QJsonDocument exec(const model::command& cmd);

private:
    std::shared_ptr<EngineApi> door;
};
