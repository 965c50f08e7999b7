/*
 * Summarises how well devices were heard over the past day, from uplinks read through a repository
 * bound to the caller's scope. The handler only picks the period, the devices and the kinds of
 * uplink; summariseSignal does the arithmetic.
 */
#include "dev_snr_api_handler.h"

#include <QJsonObject>

#include "client_scope.h"
#include "clock.h"
#include "command_params.h"
#include "idatabase.h"
#include "iultr_repository.h"
#include "pooled_connection.h"
#include "signal_summary.h"

// The engine and the publisher are accepted but not kept, as exec needs storage alone.
DevSNRApiHandler::DevSNRApiHandler(std::shared_ptr<pooled_connection> connection_, std::shared_ptr<VantriMan>,
                                   std::shared_ptr<rabbit_device_publisher>)
    : connection(std::move(connection_))
{
}

std::shared_ptr<DevSNRApiHandler> DevSNRApiHandler::create(const command_services& s)
{
    return std::make_shared<DevSNRApiHandler>(command_services::new_lease(), s.engine, s.device_publisher);
}

bool DevSNRApiHandler::filter(const QString&) const
{
    return true;
}

QJsonDocument DevSNRApiHandler::exec(const model::command& command)
{
    const QJsonObject data = command.data.object();
    const auto messages = connection->database()->CreateUltrRepository(client_scope(*connection, data));
    const std::vector<int> devices = params::id_list(data, QStringLiteral("dev_ids"));
    // Read once, so that the start is derived from the very same instant as the end.
    const QDateTime end = tarvex::Clock::now();
    const QDateTime start = end.addDays(-1);  // the same wall-clock time a calendar day earlier
    // Copies are read beside the unique uplinks, so a message with copies can weigh more than once
    // in the summary.
    const std::vector<ultr_model> heard =
        messages->GetMessages(start, end, devices, {}, {EntryType::UL_Uniq, EntryType::UL_Copy}, kMaxUplinks,
                              false, false);
    return QJsonDocument(toJson(summariseSignal(heard)));
}
