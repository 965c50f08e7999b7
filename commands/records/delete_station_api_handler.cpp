/*
 * Sorts the requested station ids with two questions to a repository in the caller's scope,
 * whether each is stored and whether the caller may access it. The repository is only asked; the
 * deletion itself goes to the engine, and the answer comes from the same plan.
 */
#include "delete_station_api_handler.h"

#include <QJsonObject>

#include "command_params.h"
#include "delete_rule.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "item_refusal.h"
#include "pooled_connection.h"
#include "engine_api.h"

DeleteStationApiHandler::DeleteStationApiHandler(std::shared_ptr<EngineApi> door_,
                                                 std::shared_ptr<pooled_connection> connection_)
    : door(std::move(door_)), connection(std::move(connection_))
{
}

std::shared_ptr<DeleteStationApiHandler> DeleteStationApiHandler::create(const command_services& s)
{
    return std::make_shared<DeleteStationApiHandler>(s.door, command_services::new_lease());
}

QJsonDocument DeleteStationApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto stations = connection->database()->CreateBSRepository(access.scope);
    const delete_plan plan = plan_delete(
        params::id_list(data, QStringLiteral("bs_ids")), [&](int id) { return stations->IsStationExists(id); },
        [&](int id) { return stations->IsBSAccesable(id); }, &item::station);
    // For ids 5, 7, 5 with 7 not stored, the engine gets 5 once and the answer names 7.
    door->deleteStations(plan.deleted);
    return delete_answer(listed_ids(plan.not_stored));
}
