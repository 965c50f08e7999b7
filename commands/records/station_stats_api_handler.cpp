/*
 * Answers a request for stored station statistics, following the same path as the history command
 * but with a period passed on to storage. An instance that does not hold these rows is answered in
 * before_access, so exec can assume it runs where the data is. exec then bounds the reply by the
 * rows it reads, the rows it gets and the array it fills.
 */
#include "station_stats_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "command_params.h"
#include "idatabase.h"
#include "istation_stats_repository.h"
#include "list_reply.h"
#include "pooled_connection.h"
#include "station_window_request.h"
#include "stored_records_json.h"

StationStatsApiHandler::StationStatsApiHandler(std::shared_ptr<pooled_connection> connection_, Shard shard_,
                                               list_reply::bound reply_limit_)
    : connection(std::move(connection_)), shard(shard_), reply_limit(std::move(reply_limit_))
{
}

std::shared_ptr<StationStatsApiHandler> StationStatsApiHandler::create(const command_services& s)
{
    return std::make_shared<StationStatsApiHandler>(command_services::new_lease(), s.shard,
                                                    list_reply::limit_for(s));
}

std::optional<QJsonDocument> StationStatsApiHandler::before_access(const model::command&) const
{
    // Decided from the shard alone, so the request's data is never parsed on the other instances.
    if (!station_window_request::answersOn(shard))
        return QJsonDocument();
    return std::nullopt;
}

QJsonDocument StationStatsApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto stats = connection->database()->CreateStationStatsRepository(access.scope);
    const station_window_request r = station_window_request::read(data);
    // Read apart from the shared window request, which has no such field; it goes to the query as
    // given, 0 when absent.
    const int period = params::int_or(data, QStringLiteral("period"), 0);
    // The shape of the shortest row: an empty record, with no optional key.
    static const QJsonObject shortest = station_stats_json(bs_stats());
    // A count bound taken from the shortest row can only be too generous: if that row took 100
    // bytes, 100 rows might pass for 10000 bytes, yet need 20000 at 200 bytes each.
    const std::optional<qint64> most = list_reply::most_rows(shortest, reply_limit);
    const int read = int(*list_reply::rows_to_read(r.limit, most));
    const std::vector<bs_stats> rows = stats->GetStats(r.bs_ids, r.from, r.to, read, period);
    list_reply::refuse_past(qint64(rows.size()), most, reply_limit);
    list_reply::bounded_array out(reply_limit);
    for (const bs_stats& record : rows)
        out.append(station_stats_json(record));
    return QJsonDocument(out.take());
}
