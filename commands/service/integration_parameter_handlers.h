#pragma once
// The integration commands: another server's device publisher sends its "device_parameters",
// "clients_devices" and "bs_parameters" envelopes here, and the engine takes them over.
// Served over the broker only, and only for envelopes that came through the exchange
// "kaldri.auth" (the exchange the publishing side is bound through: the rows' access kind,
// which the runner tests); "data" must be an
// array of records, converted on the pool thread and handed to the engine in its own
// thread by value. The reply (an empty document) never waits for the engine.
//
//   device_parameters  one engine call with every device of this instance's shard
//   clients_devices    one engine call with every relation
//   bs_parameters      one engine write per station, in array order, of the fields the
//                      record names (operator_writes.h)
// A record with a field over its bound, or a relation without an API key (no client is made
// for the empty key), is left out by the runner with a log line naming the field (the rows'
// fields, command_fields.h: the same bounds as the API's own writes); the handlers see the
// rest of the envelope.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "command.h"
#include "command_services.h"

class DeviceParametersHandler {
public:
    DeviceParametersHandler(std::shared_ptr<EngineApi> door, Shard shard);
    static std::shared_ptr<DeviceParametersHandler> create(const command_services& s);

    QJsonDocument exec(const model::command& cmd);

private:
    std::shared_ptr<EngineApi> door;
    Shard shard;
};

class ClientsDevicesHandler {
public:
    explicit ClientsDevicesHandler(std::shared_ptr<EngineApi> door);
    static std::shared_ptr<ClientsDevicesHandler> create(const command_services& s);

    QJsonDocument exec(const model::command& cmd);

private:
    std::shared_ptr<EngineApi> door;
};

class BsParametersHandler {
public:
    explicit BsParametersHandler(std::shared_ptr<EngineApi> door);
    static std::shared_ptr<BsParametersHandler> create(const command_services& s);

    QJsonDocument exec(const model::command& cmd);

private:
    std::shared_ptr<EngineApi> door;
};
