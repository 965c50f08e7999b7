/*
 * Turns a get_ul_history command into a running replay. exec reads and checks the parameters on
 * the calling thread, so a malformed request is refused before any storage work, and then looks
 * the key up on a pool thread. Once the key is found, the continuation calls startReplay, which
 * creates the requester, connects it to storage, to a publisher that sets its pace and to the
 * output, and runs it. The request id ties the reply to that replay. The continuation works on a
 * copy of the handler, which shares the storage, engine door and lease with the first one.
 */
#include "get_ul_history_handler.h"

#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <stdexcept>

#include "api_connection.h"
#include "caller.h"
#include "clock.h"
#include "command_params.h"
#include "dbman.h"
#include "exceptions.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "logger.h"
#include "pooled_connection.h"
#include "promise_pool.h"
#include "rabbit_api_db_requester.h"
#include "rabbit_man_dl.h"
#include "engine_api.h"

namespace {

const QString kLiveRoutingPart = QStringLiteral("ul");

// Logs the text and throws it; since it never returns, callers need no return after it. From exec
// it throws before a promise has been made.
[[noreturn]] void refuse(const QString& text)
{
    log_operator(_logger(), ERROR) << text;
    throw std::runtime_error(text.toStdString());
}

// "absent" is used only when the key is missing. A given value is read as unsigned 32-bit seconds:
// 86400 becomes 1970-01-02 00:00 UTC.
QDateTime unix_time(const QJsonObject& data, const QString& key, qint64 absent)
{
    const qint64 secs = params::present(data, key) ? static_cast<qint64>(params::uint32_or(data, key, 0)) : absent;
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
}

QString routing_part_of(const QJsonObject& data)
{
    const QString key = QStringLiteral("routing_key_prefix");
    if (!params::present(data, key))
        return QStringLiteral("ul_history");
    static const QRegularExpression usable(QStringLiteral("^[A-Za-z0-9_-]+$"));
    const QString part = params::text_or(data, key);
    // A present but empty text fails the pattern's "+" and is refused; only a missing key gets the
    // default.
    if (!usable.match(part).hasMatch() || part == kLiveRoutingPart)
        refuse(QStringLiteral("Rabbit api man: routing_key_prefix must be letters, digits, \"_\" or \"-\", and not \"ul\""));
    return part;
}

// The limit rule: a key that is not an administrator's never gets more than the maximum,
// nor "all" through a negative value.
std::optional<int> limit_of(const QJsonObject& data, bool administrator)
{
    const int asked = params::int_if_present(data, QStringLiteral("limit"), 1000);
    // For an administrator -1 becomes "no limit", while 0 stays a real limit of nothing.
    if (administrator)
        return asked < 0 ? std::nullopt : std::optional<int>(asked);
    // For other keys -5 becomes 0 and 2000000 becomes 1000000. A result of 0 makes the replay end
    // inside run() without reading a page.
    return std::clamp(asked, 0, GetUlHistoryHandler::kUserLimitMax);
}

history_request request_of(const QJsonObject& data, const QString& api_key, bool administrator)
{
    history_request r;
    r.api_key = api_key;
    r.protocol = params::text_or(data, QStringLiteral("protocol"));
    r.hw_type = params::text_or(data, QStringLiteral("hw_type"));
    r.routing_key_part = routing_part_of(data);
    for (int id : params::id_list(data, QStringLiteral("ids")))
        r.ids.append(id);
    for (int id : params::id_list(data, QStringLiteral("stations")))
        r.stations.append(id);
    const std::vector<EntryType> types = params::enum_list<EntryType>(data, QStringLiteral("types"));
    // An empty list leaves the struct's default type in place, which keeps the rule that types is
    // never empty.
    if (!types.empty())
        r.types = QList<EntryType>(types.cbegin(), types.cend());
    r.from = unix_time(data, QStringLiteral("from"), 0);
    // The default end is fixed while the request is read, so the range does not grow during a long
    // replay.
    r.to = unix_time(data, QStringLiteral("to"), tarvex::Clock::nowSecs());
    r.limit = limit_of(data, administrator);
    return r;
}

// Storage work: pool thread.
void require_known_key(const pooled_connection& lease, const QString& api_key)
{
    // Each returned client is compared with the key again; an empty result or only other keys
    // falls through to the throw.
    for (const client_model& c : lease.database()->CreateClientRepository()->GetClient({api_key}))
        if (c.apikey == api_key)
            return;
    throw no_api_key_in_db(api_key);
}

} // namespace

GetUlHistoryHandler::GetUlHistoryHandler(std::shared_ptr<EngineApi> door_, std::shared_ptr<DBMan> storage_,
                                         caller* caller_integration_, ApiConnection* connection_,
                                         std::shared_ptr<pooled_connection> lease_)
    : door(std::move(door_)), storage(std::move(storage_)), caller_integration(caller_integration_),
      connection(connection_), lease(std::move(lease_))
{
}

std::shared_ptr<GetUlHistoryHandler> GetUlHistoryHandler::create(const command_services& s)
{
    return std::make_shared<GetUlHistoryHandler>(s.door, s.storage, s.caller_integration, s.connection,
                                                 command_services::new_lease());
}

std::optional<QJsonDocument> GetUlHistoryHandler::before_access(const model::command& cmd) const
{
    // exec takes data.object() without a check of its own and relies on this one.
    if (!cmd.data.isObject())
        throw std::runtime_error("Illegal data format!");
    return std::nullopt;
}

tarvex::Promise<QJsonDocument> GetUlHistoryHandler::exec(const model::command& cmd, const command_access& access)
{
    const QJsonObject data = cmd.data.object();
    const QString api_key = params::text_or(data, QStringLiteral("api_key"));
    // Only a JSON true counts: 1, "true" or a missing key all mean false.
    const bool to_caller = data.value(QStringLiteral("caller")) == QJsonValue(true);
    if (to_caller && !caller_integration)
        refuse(QStringLiteral("Rabbit api man: no caller integration configured"));
    // The connection is needed even when the messages go to the caller integration, because the
    // replay becomes a child of its QObject.
    if (!connection || !storage)
        refuse(QStringLiteral("Rabbit api man: history replay is served over the broker only"));
    const history_request request = request_of(data, api_key, door->isAdministratorKey(api_key));

    // The replay starts on this thread once the key is known; the handler object is gone by
    // then, so the continuation holds what it needs itself.
    const QPointer<QObject> alive(connection->asQObject());
    const QUuid id = QUuid::createUuid();
    auto self = std::make_shared<GetUlHistoryHandler>(*this);
    return tarvex::run_on_pool([held = lease, api_key]() { require_known_key(*held, api_key); }, access.pool)
        .then([self, alive, request, to_caller, id]() {
            // The copied handler still holds a raw connection pointer, which startReplay
            // dereferences. The QPointer turns null when that object is destroyed, so this check
            // has to come first.
            if (!alive)
                throw std::runtime_error("Rabbit api man: connection closed");
            self->startReplay(request, to_caller, id);
            return QJsonDocument(QJsonObject{{QStringLiteral("request_id"), id.toString()}});
        });
}

void GetUlHistoryHandler::startReplay(const history_request& request, bool to_caller, const QUuid& id)
{
    // A child of the connection: it ends with it at the latest.
    auto* replay = new rabbit_api_db_requester(id, request, door->isAdministratorKey(request.api_key), door,
                                               connection->asQObject());
    // Storage's answers reach every replay connected to it; page_arrived picks out its own by
    // request id.
    QObject::connect(replay, &rabbit_api_db_requester::request_ultr_page, storage.get(), &DBMan::request_ultr_page);
    QObject::connect(storage.get(), &DBMan::ultr_page_from_db, replay, &rabbit_api_db_requester::page_arrived);
    rabbit_man_dl* publisher = to_caller ? &caller_integration->publisher() : connection->history_publisher();
    // With no publisher the outlet stays unset and the replay runs unpaced.
    if (publisher) {
        // The publisher may be destroyed before the replay. It then counts as having no room, so
        // the replay waits and ends when its room wait runs out.
        const QPointer<rabbit_man_dl> guarded(publisher);
        replay->pace_by({[guarded] { return guarded && guarded->has_room(); },
                         [guarded] {
                             if (guarded)
                                 guarded->watch_room();
                         }});
        QObject::connect(publisher, &rabbit_man_dl::room_available, replay, &rabbit_api_db_requester::room_available);
    }
    if (to_caller) {
        caller* c = caller_integration;
        // Passing c as context object drops the connection when c is destroyed, so the captured
        // raw pointer is not used after that. The routing part is not passed on here.
        QObject::connect(replay, &rabbit_api_db_requester::ul_out_history, c,
                         [c](const ultr_model& m, const vantri_dev_model& d, const QString&) { c->ul_out(m, d); });
    } else {
        ApiConnection* to = connection;
        QObject::connect(replay, &rabbit_api_db_requester::ul_out_history, to->asQObject(),
                         [to](const ultr_model& m, const vantri_dev_model& d, const QString& part) {
                             to->ul_out_history(m, d, part);
                         });
    }
    // Comes after all the connections, since run() can already emit finished. Its result is not
    // used: a replay without devices still gets a request id in the reply.
    replay->run();
}
