#include "integration_parameter_handlers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <stdexcept>

#include "bs_model.h"
#include "command_params.h"
#include "engine_api.h"
#include "json_man.h"
#include "pub_client_dev_model.h"
#include "signal_payloads.h"

namespace {

// The records the runner took (command_fields.h: a record over a bound is left out there).
QJsonArray records_of(const model::command& cmd)
{
    if (!cmd.data.isArray())
        throw std::runtime_error("Illegal data format!");
    return cmd.data.array();
}

} // namespace

// ------------------------------------------------------------------ device_parameters

DeviceParametersHandler::DeviceParametersHandler(std::shared_ptr<EngineApi> door_, Shard shard_)
    : door(std::move(door_)), shard(shard_)
{
}

std::shared_ptr<DeviceParametersHandler> DeviceParametersHandler::create(const command_services& s)
{
    return std::make_shared<DeviceParametersHandler>(s.door, s.shard);
}

QJsonDocument DeviceParametersHandler::exec(const model::command& cmd)
{
    const QJsonArray records = records_of(cmd);
    if (records.isEmpty())
        return QJsonDocument();
    dev_params_t devices;
    for (const QJsonValue element : records) {
        const QJsonObject record = element.toObject();
        const quint32 modem_id = params::modem_id(record);
        if (!shard.owns(static_cast<qint32>(modem_id)))
            continue;
        devices.insert(modem_id, JSONMan::fromJson<vantri_dev_model>(record));
    }
    // Also with an empty map: the engine call is the same for every instance.
    door->applyDeviceParameters(devices);
    return QJsonDocument();
}

// ------------------------------------------------------------------ clients_devices

ClientsDevicesHandler::ClientsDevicesHandler(std::shared_ptr<EngineApi> door_) : door(std::move(door_)) {}

std::shared_ptr<ClientsDevicesHandler> ClientsDevicesHandler::create(const command_services& s)
{
    return std::make_shared<ClientsDevicesHandler>(s.door);
}

QJsonDocument ClientsDevicesHandler::exec(const model::command& cmd)
{
    const QJsonArray records = records_of(cmd);
    if (records.isEmpty())
        return QJsonDocument();
    dev_clients_t devices;
    dev_clients_t stations;
    for (const QJsonValue element : records) {
        // An unknown role stays "user", the record's default: the least it can grant. Every
        // record names a key (the row's fields): no client is made for the empty one.
        const pub_client_dev_model relation = JSONMan::fromJson<pub_client_dev_model>(element.toObject());
        devices.insert(relation.api_key, qMakePair(relation.role, relation.modem_ids));
        stations.insert(relation.api_key, qMakePair(relation.role, relation.station_ids));
    }
    door->applyClientRelations(devices, stations);
    return QJsonDocument();
}

// ------------------------------------------------------------------ bs_parameters

BsParametersHandler::BsParametersHandler(std::shared_ptr<EngineApi> door_) : door(std::move(door_)) {}

std::shared_ptr<BsParametersHandler> BsParametersHandler::create(const command_services& s)
{
    return std::make_shared<BsParametersHandler>(s.door);
}

QJsonDocument BsParametersHandler::exec(const model::command& cmd)
{
    for (const QJsonValue element : records_of(cmd)) {
        const QJsonObject record = element.toObject();
        // A station the engine does not hold yet starts from the defaults.
        bs_model fresh;
        fresh.bs_id = params::uint32_or(record, QStringLiteral("bs_id"), 0);
        // Only the fields the record names change the station, as for the API's own writes.
        door->writeStation(
            fresh, [record](bs_model& station) { JSONMan::fromJson<bs_model>(record, station); },
            JSONMan::stationFieldsNamed(record), nullptr);
    }
    return QJsonDocument();
}
