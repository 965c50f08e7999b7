#include "delete_message_api_handler.h"

#include <QJsonObject>

#include "command_params.h"
#include "exceptions.h"
#include "idatabase.h"
#include "iultr_repository.h"
#include "pooled_connection.h"

namespace {

const char* const kRequiredKeys[] = {"time_detected", "modem_id", "type", "station_id", "iter"};

// Before any storage access: a request that cannot name one message deletes nothing.
void requireEveryKey(const QJsonObject& data)
{
    for (const char* key : kRequiredKeys)
        if (!params::present(data, QLatin1String(key)))
            throw MessageException("Too few parameters for delete");
}

} // namespace

DeleteMessageApiHandler::DeleteMessageApiHandler(std::shared_ptr<pooled_connection> connection_)
    : connection(std::move(connection_))
{
}

std::shared_ptr<DeleteMessageApiHandler> DeleteMessageApiHandler::create(const command_services&)
{
    return std::make_shared<DeleteMessageApiHandler>(command_services::new_lease());
}

std::optional<QJsonDocument> DeleteMessageApiHandler::before_access(const model::command& command) const
{
    requireEveryKey(command.data.object());
    return std::nullopt;
}

QJsonDocument DeleteMessageApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto messages = connection->database()->CreateUltrRepository(access.scope);
    const auto value = [&data](const char* key) { return params::int_or(data, QLatin1String(key), 0); };
    const QDateTime detected = params::time_or(data, QStringLiteral("time_detected"), 0);
    // Storage's form of the ids' 32 bits.
    const int modem_id = static_cast<int>(params::modem_id(data));
    const int station_id = static_cast<int>(params::uint32_or(data, QStringLiteral("station_id"), 0));
    messages->DeleteMessage(detected, modem_id, static_cast<EntryType>(value("type")), station_id, value("iter"));
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), true}});
}
