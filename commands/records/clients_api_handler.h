#pragma once
// "clients": creates or replaces API clients, each with its role and the exact devices and
// stations it may see. The handler writes nothing itself: it hands the relations to the
// engine (which has storage write them and reloads its key lists after its timer) and to
// the device publisher, and answers before either has run. Every device and station a
// relation names must be stored (else no_dev_in_db, no_bs_in_db naming the first one that is
// not, and nothing is handed on): storage would drop such a link without a word.
//
// Access: once storage holds an administrator, only a caller whose keys include one. While
// it holds none, only a request on the private API connection is taken (it creates the
// first administrator, and a log line says so); every other caller is refused, since
// anybody could otherwise make themselves administrator of a fresh server.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"

class ClientsApiHandler {
public:
    // `publisher` may be null: the server runs without a device publisher.
    ClientsApiHandler(std::shared_ptr<pooled_connection> connection, std::shared_ptr<EngineApi> door,
                      std::shared_ptr<rabbit_device_publisher> publisher);
    static std::shared_ptr<ClientsApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    // Runs once the runner let the caller write clients (access.bootstrap: only because no
    // administrator is stored yet and the request came on the private connection).
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<pooled_connection> connection;
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<rabbit_device_publisher> publisher;
};
