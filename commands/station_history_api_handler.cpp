/*
 * Answers a station history request with a JSON array, one element per row. The shard is checked
 * first, then a repository is made for the caller's client scope, and the station ids, time bounds
 * and limit read from the request select its rows.
 */
#include "station_history_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "client_scope.h"
#include "idatabase.h"
#include "istation_history_repository.h"
#include "pooled_connection.h"
#include "station_window_request.h"
#include "stored_records_json.h"

StationHistoryApiHandler::StationHistoryApiHandler(std::shared_ptr<pooled_connection> connection_, Shard shard_)
    : connection(std::move(connection_)), shard(shard_)
{
}

std::shared_ptr<StationHistoryApiHandler> StationHistoryApiHandler::create(const command_services& s)
{
    return std::make_shared<StationHistoryApiHandler>(command_services::new_lease(), s.shard);
}

QJsonDocument StationHistoryApiHandler::exec(const model::command& command)
{
    // Returns before the database is used. The null document differs from the empty array that an
    // answering shard gives when no row matches.
    if (!station_window_request::answersOn(shard))
        return QJsonDocument();
    const QJsonObject data = command.data.object();
    const auto history = connection->database()->CreateStationHistoryRepository(client_scope(*connection, data));
    const station_window_request r = station_window_request::read(data);
    QJsonArray out;
    for (const bs_history& row : history->GetHistory(r.bs_ids, r.from, r.to, r.limit))
        out.append(station_history_json(row));
    return QJsonDocument(out);
}
