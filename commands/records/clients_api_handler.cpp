/*
 * Turns a "clients" request into relations, has every device and station they name looked up in
 * storage, then passes them to the publisher, if there is one, and to the engine. The lookup must
 * stay ahead of both hand-overs, as its exception is what keeps a bad request from reaching
 * either.
 */
#include "clients_api_handler.h"

#include <QJsonObject>

#include "client_relations.h"
#include "logger.h"
#include "pooled_connection.h"

ClientsApiHandler::ClientsApiHandler(std::shared_ptr<pooled_connection> connection_, std::shared_ptr<EngineApi> door_,
                                     std::shared_ptr<rabbit_device_publisher> publisher_)
    : connection(std::move(connection_)), door(std::move(door_)), publisher(std::move(publisher_))
{
}

std::shared_ptr<ClientsApiHandler> ClientsApiHandler::create(const command_services& s)
{
    return std::make_shared<ClientsApiHandler>(command_services::new_lease(), s.door, s.device_publisher);
}

QJsonDocument ClientsApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const bool bootstrap = access.bootstrap;

    const client_relations relations = client_relations::read(data);
    relations.requireStored(*connection->database());
    // Logged after the lookup, so a request refused there leaves no such line. Clients are counted
    // by key: two elements with the same key count as one.
    if (bootstrap)
        log_operator(command_services::log(), INFORM)
            << QStringLiteral("Rabbit api man: no administrator stored; clients taken from the private API connection: "
                              "%1 client(s), %2 administrator(s)")
                   .arg(relations.devices.size())
                   .arg(relations.administrators);
    if (publisher)
        relations.postPublication(*publisher);
    relations.postToEngine(*door);
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), true}});
}
