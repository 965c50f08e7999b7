/*
 * Turns a queue request into a guest queue in three stages, each relying on the one before.
 * request_fault judges the request from its JSON alone; exec then parses the same JSON again
 * through request_from, so both see identical values. On the pool, resolve_keys looks the keys up
 * and may switch the request to a wildcard binding. The changed copy, not the original, goes to
 * the continuation that asks the connection for the queue.
 */
#include "create_queue_handler.h"

#include <QJsonObject>
#include <QPointer>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "amqp_short_string.h"
#include "api_connection.h"
#include "api_key_list.h"
#include "command_params.h"
#include "exceptions.h"
#include "guest_queue_request.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "pooled_connection.h"
#include "promise_pool.h"

namespace {

constexpr int kDefaultMaxLength = 1000;
constexpr int kMaxLengthModulus = 10000;
constexpr int kDefaultExpiresS = 86400;
constexpr int kExpiresModulus = 2592000;

// A key becomes part of a queue name and of a routing key: it must not widen a binding.
bool usable_key(const QString& key)
{
    if (key.isEmpty())
        return false;
    for (const QChar c : {QLatin1Char('.'), QLatin1Char('*'), QLatin1Char('#'), QLatin1Char('%')})
        if (key.contains(c))
            return false;
    return true;
}

QString api_key_text(const QJsonObject& data)
{
    return data.value(QStringLiteral("api_key")).toString();
}

guest_queue_request request_from(const QJsonObject& data)
{
    guest_queue_request r;
    r.keys = api_key_pieces(api_key_text(data));
    r.bind = params::present(data, QStringLiteral("bind")) ? params::text_or(data, QStringLiteral("bind"))
                                                           : QStringLiteral("#");
    // The suffix carries its own leading dot, so a name "x" adds ".x" and an absent name adds
    // nothing.
    if (params::present(data, QStringLiteral("name")))
        r.suffix = QLatin1Char('.') + params::text_or(data, QStringLiteral("name"));
    r.max_length = params::int_if_present(data, QStringLiteral("max_length"), kDefaultMaxLength);
    // The remainder keeps the sign: 12500 becomes 2500 and 10000 becomes 0, but -5 stays -5 and is
    // left for request_fault to refuse.
    if (params::present(data, QStringLiteral("max_length")))
        r.max_length %= kMaxLengthModulus;
    r.expires_s = params::int_if_present(data, QStringLiteral("expires"), kDefaultExpiresS);
    // A value of exactly 2592000 wraps to 0, which request_fault refuses as below 1 s.
    if (params::present(data, QStringLiteral("expires")))
        r.expires_s %= kExpiresModulus;
    return r;
}

bool fits_short_string(const QString& text)
{
    // The limit counts UTF-8 bytes, not characters: a two-byte letter counts twice.
    return text.toUtf8().size() <= kAmqpShortStringMaxBytes;
}

} // namespace

QString CreateQueueHandler::request_fault(const QJsonObject& data)
{
    // toString() gives an empty text for a value that is no string, so a numeric "api_key" leaves
    // here too.
    if (api_key_text(data).isEmpty())
        return QString();
    const guest_queue_request r = request_from(data);
    if (r.expires_s < 1)
        return QStringLiteral("Rabbit api man: expires must be at least 1 s");
    if (r.max_length < 0)
        return QStringLiteral("Rabbit api man: max_length must not be negative");
    if (!std::all_of(r.keys.cbegin(), r.keys.cend(), usable_key))
        return QStringLiteral("Rabbit api man: api_key not usable for a queue");
    if (!fits_short_string(r.queue_name()))
        return QStringLiteral("Rabbit api man: queue name too long");
    // The wildcard is not decided yet, so these are the bindings per key. A later "*.<bind>"
    // cannot be longer than one of them, since each key holds at least one character.
    const QStringList bindings = r.routing_keys();
    if (!std::all_of(bindings.cbegin(), bindings.cend(), fits_short_string))
        return QStringLiteral("Rabbit api man: binding too long");
    return QString();
}

namespace {

// Every key must be a stored client's; a stored administrator among them binds "*".
// Storage work: pool thread.
void resolve_keys(const pooled_connection& lease, guest_queue_request& r)
{
    // One query fetches the clients of all keys; the loops below then match them back to the
    // request.
    const std::vector<QString> keys(r.keys.cbegin(), r.keys.cend());
    const QList<client_model> clients = lease.database()->CreateClientRepository()->GetClient(keys);
    QStringList unknown;
    for (const QString& key : r.keys) {
        bool known = false;
        // The loop goes on after a match, so an administrator's role is seen wherever that client
        // stands in the result.
        for (const client_model& c : clients) {
            if (c.apikey != key)
                continue;
            known = true;
            if (c.role == client_model::admin)
                r.wildcard = true;
        }
        if (!known)
            unknown << key;
    }
    // Thrown only after all keys are compared, so the error names every unknown key, and one
    // unknown key is enough to stop the request.
    if (!unknown.isEmpty())
        throw no_api_key_in_db(unknown.join(QStringLiteral(", ")));
}

} // namespace

CreateQueueHandler::CreateQueueHandler(ApiConnection* connection, std::shared_ptr<pooled_connection> lease)
    : connection(connection), lease(std::move(lease))
{
}

std::shared_ptr<CreateQueueHandler> CreateQueueHandler::create(const command_services& s)
{
    return std::make_shared<CreateQueueHandler>(s.connection, command_services::new_lease());
}

std::optional<QJsonDocument> CreateQueueHandler::before_access(const model::command& cmd) const
{
    // exec reads the data with object(), which gives an empty object for a document of another
    // kind; refusing here keeps an array from being read as a request without fields.
    if (!cmd.data.isObject())
        throw std::runtime_error("Illegal data format!");
    return std::nullopt;
}

tarvex::Promise<QJsonDocument> CreateQueueHandler::exec(const model::command& cmd, const command_access& access)
{
    // Tested before any pool work starts, so a call without a connection costs no storage lookup.
    if (!connection)
        throw std::runtime_error("Rabbit_api_man: Can't create queue");
    const guest_queue_request request = request_from(cmd.data.object());

    ApiConnection* on = connection;
    // The raw pointer alone cannot tell whether the connection still exists; the QPointer beside
    // it becomes null when the object is destroyed.
    const QPointer<QObject> alive(connection->asQObject());
    // The lambda owns a share of the lease and its own copy of the request, so neither depends on
    // this handler living until the lookup ends.
    return tarvex::run_on_pool(
               [held = lease, r = request]() mutable {
                   resolve_keys(*held, r);
                   return r;
               },
               access.pool)
        .then([on, alive](const guest_queue_request& checked) {
            // The connection may close during the lookup, so this test must come before any use of
            // the raw pointer.
            if (!alive)
                throw std::runtime_error("Rabbit_api_man: Can't create queue");
            return on->createGuestQueue(checked).then([] { return QJsonDocument(); });
        });
}
