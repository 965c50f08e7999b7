/*
 * Checks that the settings allow deleting, narrows the requested station ids to those the caller's
 * scope can access, and hands them to the engine. Storage is only consulted here, through a
 * repository bound to that scope; the deletion itself goes through the engine.
 */
#include "delete_station_api_handler.h"

#include <QJsonObject>

#include "client_scope.h"
#include "command_params.h"
#include "environment.h"
#include "exceptions.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "pooled_connection.h"
#include "station_changes.h"

DeleteStationApiHandler::DeleteStationApiHandler(std::shared_ptr<VantriMan> engine_,
                                                 std::shared_ptr<pooled_connection> connection_)
    : engine(std::move(engine_)), connection(std::move(connection_))
{
}

std::shared_ptr<DeleteStationApiHandler> DeleteStationApiHandler::create(const command_services& s)
{
    return std::make_shared<DeleteStationApiHandler>(s.engine, command_services::new_lease());
}

QJsonDocument DeleteStationApiHandler::exec(const model::command& command)
{
    // Read at every request, so granting or revoking needs no restart.
    if (!environment::instance()->get_dbman_settings().devices_del_granted)
        throw MessageException("Station delete denied!");

    const QJsonObject data = command.data.object();
    const auto stations = connection->database()->CreateBSRepository(client_scope(*connection, data));
    dev_list_t deletable;
    // An inaccessible id is dropped without an error: of 5, 6 and 7 with 6 out of reach, the
    // engine gets 5 and 7.
    for (int id : params::id_list(data, QStringLiteral("bs_ids")))
        if (stations->IsBSAccesable(id))
            deletable.append(quint32(id));
    station_changes::postDeletion(*engine, deletable);
    // The answer is the same when no id was left to delete.
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), true}});
}
