/*
 * Decides from storage whether the caller may write clients, then reads the request into relations
 * and hands them to the publisher, if there is one, and to the engine. checkAccess either throws
 * or tells exec which of the two permitted cases applies, which matters only for the log. The
 * fixed answer carries no outcome of the hand-overs.
 */
#include "clients_api_handler.h"

#include <QJsonObject>

#include "api_connection.h"
#include "api_keys.h"
#include "client_relations.h"
#include "client_scope.h"
#include "exceptions.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "logger.h"
#include "pooled_connection.h"

ClientsApiHandler::ClientsApiHandler(std::shared_ptr<pooled_connection> connection_, std::shared_ptr<VantriMan> engine_,
                                     std::shared_ptr<rabbit_device_publisher> publisher_, bool from_private_connection_)
    : connection(std::move(connection_)), engine(std::move(engine_)), publisher(std::move(publisher_)),
      from_private_connection(from_private_connection_)
{
}

std::shared_ptr<ClientsApiHandler> ClientsApiHandler::create(const command_services& s)
{
    // A request without a broker connection counts as not private, so it is refused while no
    // administrator is stored.
    return std::make_shared<ClientsApiHandler>(command_services::new_lease(), s.engine, s.device_publisher,
                                               s.connection && s.connection->isPrivate());
}

QJsonDocument ClientsApiHandler::exec(const model::command& command)
{
    const QJsonObject data = command.data.object();
    // Comes before the relations are read, so nothing of a refused request is parsed further or
    // posted.
    const bool bootstrap = checkAccess(data);

    const client_relations relations = client_relations::read(data);
    if (bootstrap)
        log_operator(command_services::log(), INFORM)
            << QStringLiteral("Rabbit api man: no administrator stored; clients taken from the private API connection: "
                              "%1 client(s), %2 administrator(s)")
                   .arg(relations.devices.size())
                   .arg(relations.administrators);
    // Elements without a key do not fail the request: the others are still handed over and the
    // answer stays true.
    if (relations.without_key > 0)
        log_operator(command_services::log(), WARNING)
            << QStringLiteral("Rabbit api man: clients: %1 element(s) without an API key skipped")
                   .arg(relations.without_key);
    if (publisher)
        relations.postPublication(*publisher);
    relations.postToEngine(*engine);
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), true}});
}

bool ClientsApiHandler::checkAccess(const QJsonObject& data) const
{
    const auto clients = connection->database()->CreateClientRepository();
    if (clients->IsAdminExists()) {
        const std::vector<QString> keys = ExtractApiKeys(data.value(QStringLiteral("api_key")));
        // An empty key list is refused first, so storage is not asked for clients by no key at
        // all.
        if (keys.empty() || !has_admin(clients->GetClient(keys)))
            throw not_authorized();
        return false;
    }
    if (!from_private_connection)
        throw not_authorized();
    return true;
}
