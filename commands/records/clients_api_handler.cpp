#include "clients_api_handler.h"

#include <QJsonObject>

#include "client_relations.h"
#include "logger.h"

ClientsApiHandler::ClientsApiHandler(std::shared_ptr<EngineApi> door_,
                                     std::shared_ptr<rabbit_device_publisher> publisher_)
    : door(std::move(door_)), publisher(std::move(publisher_))
{
}

std::shared_ptr<ClientsApiHandler> ClientsApiHandler::create(const command_services& s)
{
    return std::make_shared<ClientsApiHandler>(s.door, s.device_publisher);
}

QJsonDocument ClientsApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const bool bootstrap = access.bootstrap;

    const client_relations relations = client_relations::read(data);
    if (bootstrap)
        log_operator(command_services::log(), INFORM)
            << QStringLiteral("Rabbit api man: no administrator stored; clients taken from the private API connection: "
                              "%1 client(s), %2 administrator(s)")
                   .arg(relations.devices.size())
                   .arg(relations.administrators);
    if (relations.without_key > 0)
        log_operator(command_services::log(), WARNING)
            << QStringLiteral("Rabbit api man: clients: %1 element(s) without an API key skipped")
                   .arg(relations.without_key);
    if (publisher)
        relations.postPublication(*publisher);
    relations.postToEngine(*door);
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), true}});
}
