#include "station_history_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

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

std::optional<QJsonDocument> StationHistoryApiHandler::before_access(const model::command&) const
{
    if (!station_window_request::answersOn(shard))
        return QJsonDocument();
    return std::nullopt;
}

QJsonDocument StationHistoryApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto history = connection->database()->CreateStationHistoryRepository(access.scope);
    const station_window_request r = station_window_request::read(data);
    QJsonArray out;
    for (const bs_history& row : history->GetHistory(r.bs_ids, r.from, r.to, r.limit))
        out.append(station_history_json(row));
    return QJsonDocument(out);
}
