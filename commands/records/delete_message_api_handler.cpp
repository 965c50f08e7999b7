/*
 * Deletes one message in two stages. before_access rejects a request lacking any of the five keys,
 * and exec then reads them into a named_message, looks for that message in the whole store, checks
 * the caller's access to its device and deletes it. exec relies on the first stage having run,
 * because the readers it uses put 0 in place of an absent key.
 */
#include "delete_message_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>

#include "client_scope.h"
#include "command_params.h"
#include "delete_rule.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "item_refusal.h"
#include "iultr_repository.h"
#include "pooled_connection.h"

namespace {

const char* const kRequiredKeys[] = {"time_detected", "modem_id", "type", "station_id", "iter"};

// Before any storage access: a request that cannot name one message deletes nothing.
void requireEveryKey(const QJsonObject& data)
{
    // A body that is not a JSON object reads as an empty one and so fails on the first key.
    for (const char* key : kRequiredKeys)
        if (!params::present(data, QLatin1String(key)))
            throw MessageException("Too few parameters for delete");
}

// The one message a request names, by the five fields the runner checked.
struct named_message {
    QDateTime detected;
    int modem_id = 0;  // storage's form of the ids' 32 bits
    EntryType type = EntryType::UL_Uniq;
    int station_id = 0;
    int iterator = 0;

    static named_message read(const QJsonObject& data)
    {
        named_message m;
        m.detected = params::time_or(data, QStringLiteral("time_detected"), 0);
        m.modem_id = static_cast<int>(params::modem_id(data));
        m.type = static_cast<EntryType>(params::int_or(data, QStringLiteral("type"), 0));
        m.station_id = static_cast<int>(params::uint32_or(data, QStringLiteral("station_id"), 0));
        m.iterator = params::int_or(data, QStringLiteral("iter"), 0);
        return m;
    }

    // Whether storage holds it, read through `messages` (a repository that reaches it).
    bool stored(IUltrRepository& messages) const
    {
        // The same time serves as both ends of the range, which narrows the read to that one
        // moment. The query takes no iterator, so messages that differ only in it come back
        // together and are told apart below.
        const std::vector<ultr_model> heard =
            messages.GetMessages(detected, detected, {modem_id}, {station_id}, {type}, -1, false, false);
        return std::any_of(heard.cbegin(), heard.cend(),
                           [this](const ultr_model& u) { return static_cast<int>(u.iterator) == iterator; });
    }

    // As "not_stored" names it: the request's five fields, ids unsigned.
    QJsonObject identity() const
    {
        // The cast to quint32 undoes the signed storage form: a station id of 4294967295 is held
        // as -1 and named as 4294967295 again.
        return QJsonObject{{QStringLiteral("time_detected"), detected.toSecsSinceEpoch()},
                           {QStringLiteral("modem_id"), static_cast<qint64>(quint32(modem_id))},
                           {QStringLiteral("type"), static_cast<int>(type)},
                           {QStringLiteral("station_id"), static_cast<qint64>(quint32(station_id))},
                           {QStringLiteral("iter"), iterator}};
    }
};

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
    // An empty result means there is no early answer; a missing key leaves by exception instead.
    requireEveryKey(command.data.object());
    return std::nullopt;
}

QJsonDocument DeleteMessageApiHandler::exec(const model::command& command, const command_access& access)
{
    const named_message m = named_message::read(command.data.object());
    const std::shared_ptr<IDatabase> database = connection->database();
    // Asked across the whole store, not the caller's scope, so that "not stored" is never confused
    // with "not yours". A message that does not exist is therefore answered as not stored even
    // when its device is out of the caller's reach.
    if (!m.stored(*database->CreateUltrRepository(whole_store_scope())))
        return delete_answer(QJsonArray{m.identity()});
    if (!database->CreateDevRepository(access.scope)->IsDeviceAccesable(m.modem_id))
        refuse_item(item::message(quint32(m.modem_id), m.detected));
    // Unlike the lookup above, the deletion goes through a repository bound to the caller's scope.
    database->CreateUltrRepository(access.scope)
        ->DeleteMessage(m.detected, m.modem_id, m.type, m.station_id, m.iterator);
    // The empty list says that nothing named was missing.
    return delete_answer(QJsonArray());
}
