#include "dl_messages_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "clock.h"
#include "command_params.h"
#include "idatabase.h"
#include "idlapp_repository.h"
#include "pooled_connection.h"
#include "stored_records_json.h"

namespace {

std::vector<dlapp_model::DLAppStatus> statusesAsked(const QJsonObject& data)
{
    std::vector<dlapp_model::DLAppStatus> statuses =
        params::enum_list<dlapp_model::DLAppStatus>(data, QStringLiteral("statuses"));
    if (statuses.empty())
        statuses = {dlapp_model::dl_queued, dlapp_model::dl_inprocess, dlapp_model::dl_success, dlapp_model::dl_fault};
    return statuses;
}

// A negative limit reads as a huge unsigned one and is capped like it.
int limitAsked(const QJsonObject& data)
{
    const quint32 asked = quint32(params::int_or(data, QStringLiteral("limit"), DlMessagesApiHandler::kDefaultLimit));
    return int(asked > DlMessagesApiHandler::kMaxLimit ? DlMessagesApiHandler::kMaxLimit : asked);
}

} // namespace

DlMessagesApiHandler::DlMessagesApiHandler(std::shared_ptr<pooled_connection> connection_)
    : connection(std::move(connection_))
{
}

std::shared_ptr<DlMessagesApiHandler> DlMessagesApiHandler::create(const command_services&)
{
    return std::make_shared<DlMessagesApiHandler>(command_services::new_lease());
}

QJsonDocument DlMessagesApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto downlinks = connection->database()->CreateDlappRepository(access.scope);
    const int limit = limitAsked(data);
    const std::vector<dlapp_model::DLAppStatus> statuses = statusesAsked(data);
    const std::vector<int> stations = params::id_list(data, QStringLiteral("bs_ids"));
    const std::vector<int> devices = params::id_list(data, QStringLiteral("devices"));
    const QDateTime to = params::time_or(data, QStringLiteral("timeto"), tarvex::Clock::nowSecs());
    const QDateTime from = params::time_or(data, QStringLiteral("timefrom"), 0);

    QJsonArray out;
    for (const dlapp_model& d : downlinks->GetMessages(from, to, devices, stations, statuses, limit))
        out.append(stored_downlink_json(d, downlink_row_form::list));
    return QJsonDocument(out);
}
