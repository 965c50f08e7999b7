#include "delete_station_api_handler.h"

#include <QJsonObject>

#include "command_params.h"
#include "ibs_repository.h"
#include "idatabase.h"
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
    dev_list_t deletable;
    for (int id : params::id_list(data, QStringLiteral("bs_ids")))
        if (stations->IsBSAccesable(id))
            deletable.append(quint32(id));
    door->deleteStations(deletable);
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), true}});
}
