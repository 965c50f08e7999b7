/*
 * Lists stored downlinks chosen by time range, devices, stations and statuses, within the caller's
 * scope. exec fills in defaults for what the request omits, lowers the row limit to what the reply
 * could hold at best, reads once, and refuses an oversized result before building any of its JSON.
 * Rows then go one by one into an array bound by the same reply limit.
 */
#include "dl_messages_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "clock.h"
#include "command_params.h"
#include "idatabase.h"
#include "idlapp_repository.h"
#include "list_reply.h"
#include "pooled_connection.h"
#include "row_memory.h"
#include "stored_records_json.h"

namespace {

std::vector<dlapp_model::DLAppStatus> statusesAsked(const QJsonObject& data)
{
    std::vector<dlapp_model::DLAppStatus> statuses =
        params::enum_list<dlapp_model::DLAppStatus>(data, QStringLiteral("statuses"));
    // An absent or empty list means no choice was made, so these four statuses are asked for
    // instead of none.
    if (statuses.empty())
        statuses = {dlapp_model::dl_queued, dlapp_model::dl_inprocess, dlapp_model::dl_success, dlapp_model::dl_fault};
    return statuses;
}

// A negative limit reads as a huge unsigned one and is capped like it.
int limitAsked(const QJsonObject& data)
{
    // A limit of -1 becomes 4294967295 and is cut to kMaxLimit, while 0 stays 0.
    const quint32 asked = quint32(params::int_or(data, QStringLiteral("limit"), DlMessagesApiHandler::kDefaultLimit));
    return int(asked > DlMessagesApiHandler::kMaxLimit ? DlMessagesApiHandler::kMaxLimit : asked);
}

// Used both to measure the shortest row and to write the real ones, so the bound and the reply
// keep the same row form.
QJsonValue listed(const dlapp_model& d)
{
    return stored_downlink_json(d, downlink_row_form::list);
}

} // namespace

DlMessagesApiHandler::DlMessagesApiHandler(std::shared_ptr<pooled_connection> connection_,
                                           list_reply::bound reply_limit_)
    : connection(std::move(connection_)), reply_limit(std::move(reply_limit_))
{
}

std::shared_ptr<DlMessagesApiHandler> DlMessagesApiHandler::create(const command_services& s)
{
    return std::make_shared<DlMessagesApiHandler>(command_services::new_lease(), list_reply::limit_for(s));
}

QJsonDocument DlMessagesApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto downlinks = connection->database()->CreateDlappRepository(access.scope);
    const int limit = limitAsked(data);
    const std::vector<dlapp_model::DLAppStatus> statuses = statusesAsked(data);
    const std::vector<int> stations = params::id_list(data, QStringLiteral("bs_ids"));
    const std::vector<int> devices = params::id_list(data, QStringLiteral("devices"));
    // Without "timeto" the range ends at the present second, and without "timefrom" it starts at
    // 0.
    const QDateTime to = params::time_or(data, QStringLiteral("timeto"), tarvex::Clock::nowSecs());
    const QDateTime from = params::time_or(data, QStringLiteral("timefrom"), 0);

    // Every row has every key: an empty one is the shortest.
    static const QJsonObject shortest = listed(dlapp_model()).toObject();
    // Counts rows as if each were the shortest possible, so more rows than this cannot fit
    // whatever they hold.
    const std::optional<qint64> most = list_reply::most_rows(shortest, reply_limit);
    // The dereference relies on a value coming back whenever a limit is handed in, and limitAsked
    // always supplies one.
    const int read = int(*list_reply::rows_to_read(limit, most));
    const std::list<dlapp_model> rows = downlinks->GetMessages(from, to, devices, stations, statuses, read);
    list_reply::refuse_past(qint64(rows.size()), most, reply_limit);
    list_reply::bounded_array out(reply_limit);
    // The rows stay in memory while the array grows, so their size is reported before the first
    // append.
    out.hold_rows(row_memory::of(rows));
    for (const dlapp_model& d : rows)
        out.append(listed(d));
    return QJsonDocument(out.take());
}
