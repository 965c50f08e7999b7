/*
 * Optionally sets the engine's time-synchronisation lock, then answers with whether a set was
 * requested and with the lock as the engine reports it.
 */
#include "time_sync_unlock_handler.h"

#include <QJsonObject>

#include "command_params.h"
#include "engine_api.h"

TimeSincUnlockApiHandler::TimeSincUnlockApiHandler(std::shared_ptr<EngineApi> door) : door(std::move(door)) {}

std::shared_ptr<TimeSincUnlockApiHandler> TimeSincUnlockApiHandler::create(const command_services& s)
{
    return std::make_shared<TimeSincUnlockApiHandler>(s.door);
}

QJsonDocument TimeSincUnlockApiHandler::exec(const model::command& cmd)
{
    const QJsonObject data = cmd.data.object();
    const QString lock = QStringLiteral("lock");
    bool applied = false;
    // Presence decides, not the value: {"lock": 0} unlocks and answers result true, while a
    // request without the key changes nothing and answers false.
    if (params::present(data, lock)) {
        door->setTimeSyncLocked(params::bool_if_present(data, lock, false));
        applied = true;
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), applied},
                                     {QStringLiteral("lock"), door->timeSyncLocked()}});
}
