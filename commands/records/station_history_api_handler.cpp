/*
 * Answers a request for stored station history in two stages. before_access settles it at once on
 * an instance that does not hold these rows; otherwise exec reads the window, queries within the
 * caller's scope and builds the array. The reply limit acts three times on the way: on how many
 * rows are read, on the count that came back, and on the array as it grows.
 */
#include "station_history_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "idatabase.h"
#include "istation_history_repository.h"
#include "list_reply.h"
#include "pooled_connection.h"
#include "station_window_request.h"
#include "stored_records_json.h"

StationHistoryApiHandler::StationHistoryApiHandler(std::shared_ptr<pooled_connection> connection_, Shard shard_,
                                                   list_reply::bound reply_limit_)
    : connection(std::move(connection_)), shard(shard_), reply_limit(std::move(reply_limit_))
{
}

std::shared_ptr<StationHistoryApiHandler> StationHistoryApiHandler::create(const command_services& s)
{
    return std::make_shared<StationHistoryApiHandler>(command_services::new_lease(), s.shard,
                                                      list_reply::limit_for(s));
}

std::optional<QJsonDocument> StationHistoryApiHandler::before_access(const model::command&) const
{
    // An optional holding an empty document is already an answer; only nullopt lets the command go
    // on.
    if (!station_window_request::answersOn(shard))
        return QJsonDocument();
    return std::nullopt;
}

QJsonDocument StationHistoryApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto history = connection->database()->CreateStationHistoryRepository(access.scope);
    // The limit is already capped here: a request for -1 row arrives as 1000000.
    const station_window_request r = station_window_request::read(data);
    // The shape of the shortest row: an empty record, with no optional key.
    static const QJsonObject shortest = station_history_json(bs_history());
    const std::optional<qint64> most = list_reply::most_rows(shortest, reply_limit);
    const int read = int(*list_reply::rows_to_read(r.limit, most));
    const std::vector<bs_history> rows = history->GetHistory(r.bs_ids, r.from, r.to, read);
    // Checked before any row is turned into JSON. Passing proves little, since the count assumes
    // the shortest rows; longer ones can still overflow, so the array below carries the limit too.
    list_reply::refuse_past(qint64(rows.size()), most, reply_limit);
    list_reply::bounded_array out(reply_limit);
    for (const bs_history& row : rows)
        out.append(station_history_json(row));
    return QJsonDocument(out.take());
}
