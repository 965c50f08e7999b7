#include "integration_parameter_handlers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <stdexcept>

#include "bs_model.h"
#include "command_params.h"
#include "engine_api.h"
#include "json_man.h"
#include "logger.h"
#include "modem_id_field.h"
#include "pub_client_dev_model.h"
#include "request_fields.h"
#include "signal_payloads.h"

namespace {

QJsonArray records_of(const model::command& cmd)
{
    if (!cmd.data.isArray())
        throw std::runtime_error("Illegal data format!");
    return cmd.data.array();
}

// A record whose fields keep their bounds (request_fields.h: the command's record fields,
// looked up once per envelope); any other is left out with a line naming the field, the
// others of the envelope are still taken over.
bool bounded(const QJsonObject& record, const request_fields::command_fields& fields, int position)
{
    const QString fault = request_fields::record_fault(fields, record);
    if (fault.isEmpty())
        return true;
    log_operator(_logger(), ERROR) << fields.msg_type << ": element " << position << " not taken over: " << fault;
    return false;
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
    const request_fields::command_fields& fields = *request_fields::of(QStringLiteral("device_parameters"));
    dev_params_t devices;
    int position = -1;
    for (const QJsonValue element : records) {
        ++position;
        const QJsonObject record = element.toObject();
        if (!bounded(record, fields, position))
            continue;
        const quint32 modem_id = read_modem_id(record);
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
    const request_fields::command_fields& fields = *request_fields::of(QStringLiteral("clients_devices"));
    int position = -1;
    for (const QJsonValue element : records) {
        ++position;
        if (!bounded(element.toObject(), fields, position))
            continue;
        // An unknown role stays "user", the record's default: the least it can grant.
        const pub_client_dev_model relation = JSONMan::fromJson<pub_client_dev_model>(element.toObject());
        if (relation.api_key.isEmpty()) {
            log_operator(_logger(), ERROR) << "clients_devices: element " << position
                                           << " has no api_key; its relations are not taken over";
            continue;
        }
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
    const request_fields::command_fields& fields = *request_fields::of(QStringLiteral("bs_parameters"));
    int position = -1;
    for (const QJsonValue element : records_of(cmd)) {
        ++position;
        const QJsonObject record = element.toObject();
        if (!bounded(record, fields, position))
            continue;
        bs_model station;
        station.bs_id = static_cast<quint32>(params::int_or(record, QStringLiteral("bs_id"), 0));
        JSONMan::fromJson<bs_model>(record, station);
        door->updateStation(station);
    }
    return QJsonDocument();
}
