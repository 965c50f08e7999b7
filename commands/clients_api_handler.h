#pragma once
// "clients": creates or replaces API clients, each with its role and the exact devices and
// stations it may see. The handler writes nothing itself: it hands the relations to the
// engine (which has storage write them and reloads its key lists after its timer) and to
// the device publisher, and answers before either has run.
//
// Access: once storage holds an administrator, only a caller whose keys include one. While
// it holds none, only a request on the private API connection is taken (it creates the
// first administrator, and a log line says so); every other caller is refused, since
// anybody could otherwise make themselves administrator of a fresh server.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "command.h"
#include "command_services.h"

class ClientsApiHandler {
public:
    // `publisher` may be null: the server runs without a device publisher.
    // `from_private_connection`: the request came on the private API connection.
    ClientsApiHandler(std::shared_ptr<pooled_connection> connection, std::shared_ptr<VantriMan> engine,
                      std::shared_ptr<rabbit_device_publisher> publisher, bool from_private_connection);
    static std::shared_ptr<ClientsApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command);

private:
    // Throws not_authorized when the caller may not write clients; true when it may only
    // because no administrator is stored yet and the request came on the private connection.
    bool checkAccess(const QJsonObject& data) const;

    std::shared_ptr<pooled_connection> connection;
    std::shared_ptr<VantriMan> engine;
    std::shared_ptr<rabbit_device_publisher> publisher;
    bool from_private_connection;
};
