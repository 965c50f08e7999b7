/*
 * Sorts the requested ids with plan_delete, which asks storage about each through the two lookups
 * given to it, then passes the ids to delete to the engine and answers with those not stored.
 */
#include "delete_device_api_handler.h"

#include <QJsonObject>

#include "command_params.h"
#include "delete_rule.h"
#include "engine_api.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "item_refusal.h"
#include "pooled_connection.h"

DeleteDeviceApiHandler::DeleteDeviceApiHandler(std::shared_ptr<EngineApi> door_,
                                               std::shared_ptr<pooled_connection> connection_)
    : door(std::move(door_)), connection(std::move(connection_))
{
}

std::shared_ptr<DeleteDeviceApiHandler> DeleteDeviceApiHandler::create(const command_services& s)
{
    return std::make_shared<DeleteDeviceApiHandler>(s.door, command_services::new_lease());
}

bool DeleteDeviceApiHandler::filter(const QString&) const
{
    return true;
}

QJsonDocument DeleteDeviceApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto devices = connection->database()->CreateDevRepository(access.scope);
    // Must finish before the engine is called: a refusal thrown here leaves every device in place.
    // The lookups borrow the local repository.
    const delete_plan plan = plan_delete(
        params::id_list(data, QStringLiteral("dev_ids")), [&](int id) { return devices->IsDeviceExists(id); },
        [&](int id) { return devices->IsDeviceAccesable(id); }, &item::device);
    door->deleteDevices(plan.deleted);
    // If 7 is deletable and 8 is not stored, the engine gets 7 and the answer names 8.
    return delete_answer(listed_ids(plan.not_stored));
}
