/*
 * Answers with the statistics manager's latest figures, after overwriting their two modem counts
 * with those the engine reports.
 */
#include "stat_api_handler.h"

#include "dbman.h"
#include "engine_api.h"
#include "json_man.h"
#include "stat_data.h"

StatApiHandler::StatApiHandler(std::shared_ptr<DBMan> storage, std::shared_ptr<EngineApi> door)
    : storage(std::move(storage)), door(std::move(door))
{
}

std::shared_ptr<StatApiHandler> StatApiHandler::create(const command_services& s)
{
    return std::make_shared<StatApiHandler>(s.storage, s.door);
}

QJsonDocument StatApiHandler::exec(const model::command&)
{
    // A copy taken under the manager's lock; the device counts are the engine's own.
    StatData stats = storage->getStatManager()->GetData();
    // One call gives both counts: first is the last hour, second the last 24 hours. They are set
    // on the local copy, so the manager's own figures stay as they were.
    const QPair<quint32, quint32> active = door->activeDeviceCounts();
    stats.modemsLastHour = static_cast<int>(active.first);
    stats.modemsLast24Hour = static_cast<int>(active.second);
    return QJsonDocument(JSONMan::toJson<StatData>(stats));
}
