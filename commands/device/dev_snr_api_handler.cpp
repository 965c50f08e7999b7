/*
 * Turns a day of stored uplinks into a signal summary. The caller's scope arrives ready in the
 * access argument and binds the repository, the request's data supplies the device ids, and
 * summariseSignal computes the result from the rows returned.
 */
#include "dev_snr_api_handler.h"

#include <QJsonObject>

#include "clock.h"
#include "command_params.h"
#include "idatabase.h"
#include "iultr_repository.h"
#include "pooled_connection.h"
#include "signal_summary.h"

DevSNRApiHandler::DevSNRApiHandler(std::shared_ptr<pooled_connection> connection_)
    : connection(std::move(connection_))
{
}

std::shared_ptr<DevSNRApiHandler> DevSNRApiHandler::create(const command_services&)
{
    return std::make_shared<DevSNRApiHandler>(command_services::new_lease());
}

bool DevSNRApiHandler::filter(const QString&) const
{
    return true;
}

QJsonDocument DevSNRApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    // Bound to the caller's scope, so the listed ids select among the caller's devices and cannot
    // widen the choice.
    const auto messages = connection->database()->CreateUltrRepository(access.scope);
    const std::vector<int> devices = params::id_list(data, QStringLiteral("dev_ids"));
    const QDateTime end = tarvex::Clock::now();
    const QDateTime start = end.addDays(-1);  // the same wall-clock time a calendar day earlier
    // The station list is left empty and both kinds of uplink are read, so receptions are
    // summarised together whichever station heard them.
    const std::vector<ultr_model> heard =
        messages->GetMessages(start, end, devices, {}, {EntryType::UL_Uniq, EntryType::UL_Copy}, kMaxUplinks,
                              false, false);
    return QJsonDocument(toJson(summariseSignal(heard)));
}
