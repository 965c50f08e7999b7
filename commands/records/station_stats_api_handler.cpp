#include "station_stats_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "command_params.h"
#include "idatabase.h"
#include "istation_stats_repository.h"
#include "pooled_connection.h"
#include "station_window_request.h"
#include "stored_records_json.h"

StationStatsApiHandler::StationStatsApiHandler(std::shared_ptr<pooled_connection> connection_, Shard shard_)
    : connection(std::move(connection_)), shard(shard_)
{
}

std::shared_ptr<StationStatsApiHandler> StationStatsApiHandler::create(const command_services& s)
{
    return std::make_shared<StationStatsApiHandler>(command_services::new_lease(), s.shard);
}

std::optional<QJsonDocument> StationStatsApiHandler::before_access(const model::command&) const
{
    if (!station_window_request::answersOn(shard))
        return QJsonDocument();
    return std::nullopt;
}

QJsonDocument StationStatsApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto stats = connection->database()->CreateStationStatsRepository(access.scope);
    const station_window_request r = station_window_request::read(data);
    const int period = params::int_or(data, QStringLiteral("period"), 0);
    QJsonArray out;
    for (const bs_stats& record : stats->GetStats(r.bs_ids, r.from, r.to, r.limit, period))
        out.append(station_stats_json(record));
    return QJsonDocument(out);
}
