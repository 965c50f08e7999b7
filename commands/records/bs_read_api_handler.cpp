#include "bs_read_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "command_params.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "json_man.h"
#include "logger.h"
#include "pooled_connection.h"
#include "station_list_filters.h"

BsReadApiHandler::BsReadApiHandler(std::shared_ptr<pooled_connection> connection_, logger& log_)
    : connection(std::move(connection_)), log(log_)
{
}

std::shared_ptr<BsReadApiHandler> BsReadApiHandler::create(const command_services&)
{
    return std::make_shared<BsReadApiHandler>(command_services::new_lease(), command_services::log());
}

QJsonDocument BsReadApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto stations = connection->database()->CreateBSRepository(access.scope);
    const bool total = params::switch_on(data, QStringLiteral("total"));
    const bool list = params::switch_on(data, QStringLiteral("list"));
    const int offset = params::int_if_present(data, QStringLiteral("offset"), 0);
    const int limit = params::int_if_present(data, QStringLiteral("limit"), kDefaultLimit);
    const auto status = OnlineStatusType(params::int_if_present(data, QStringLiteral("online_status"), 0));
    const std::vector<int> ids = params::id_list(data, QStringLiteral("bs_ids"));

    int count = 0;
    const std::vector<bs_model> page = stations->GetStations(ids, status, limit, offset, total ? &count : nullptr);

    const station_list_filters filters(data, [this](quint32 bs_id, float metres) {
        log_operator(log, DEBUG) << QStringLiteral("Rabbit api man: GPSDistance for BS%1: %2").arg(bs_id).arg(metres);
    });
    QJsonArray objects;
    QJsonArray keptIds;
    for (const bs_model& s : page) {
        if (!filters.keeps(s))
            continue;
        if (list)
            keptIds.append(qint64(s.bs_id));
        else
            objects.append(JSONMan::toJson<bs_model>(s));
    }

    if (list)
        return QJsonDocument(QJsonObject{{QStringLiteral("stations"), keptIds.size()}, {QStringLiteral("x_ids"), keptIds}});
    if (total)
        return QJsonDocument(QJsonObject{{QStringLiteral("stations"), count}});
    return QJsonDocument(objects);
}
