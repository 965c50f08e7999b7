#include "device_write_api_handler.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include "command_params.h"
#include "engine_api.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "json_man.h"
#include "operator_key_rule.h"
#include "pooled_connection.h"
#include "rabbit_device_publisher.h"
#include "command_fields.h"
#include "write_answer.h"

namespace {

// Each device written, as storage holds it.
using stored_devices = QHash<quint32, vantri_dev_model>;

// The fields of `change` the engine leaves as it holds them when it applies the change to
// `stored`: the last uplink's time always; under one key the iterators, but a downlink
// iterator ahead of the stored one (operator_key_rule.h).
QSet<QString> engine_keeps(const QJsonObject& change, const vantri_dev_model& stored)
{
    vantri_dev_model written = stored;
    JSONMan::fromJson<vantri_dev_model>(change, written);
    QSet<QString> kept{QStringLiteral("ul_lasttime")};
    if (operator_key_rule::changesKey(written, stored))
        return kept;
    kept.insert(QStringLiteral("crypto_iter_ul"));
    if (!operator_key_rule::advancesDownlinkIter(written, stored))
        kept.insert(QStringLiteral("crypto_iter_dl"));
    return kept;
}

QJsonDocument done(const QJsonArray& records, const stored_devices& stored)
{
    return write_answer(records, request_fields::device_record(), [&stored](const QJsonObject& record) {
        if (!record.contains(QLatin1String("modem_id")))
            return QSet<QString>();
        const auto device = stored.constFind(params::modem_id(record));
        return device == stored.cend() ? QSet<QString>() : engine_keeps(record, *device);
    });
}

} // namespace

DeviceWriteApiHandler::DeviceWriteApiHandler(std::shared_ptr<pooled_connection> connection_,
                                             std::shared_ptr<EngineApi> door_,
                                             std::shared_ptr<rabbit_device_publisher> publisher_, Shard shard_)
    : connection(std::move(connection_)), door(std::move(door_)), publisher(std::move(publisher_)), shard(shard_)
{
}

std::shared_ptr<DeviceWriteApiHandler> DeviceWriteApiHandler::create(const command_services& s)
{
    return std::make_shared<DeviceWriteApiHandler>(command_services::new_lease(), s.door, s.device_publisher,
                                                   s.shard);
}

bool DeviceWriteApiHandler::filter(const QString&) const
{
    return true;
}

QJsonDocument DeviceWriteApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto devices = connection->database()->CreateDevRepository(access.scope);
    const QJsonValue changes = data.value(QLatin1String("device_array"));
    if (!changes.isArray())
        return done(QJsonArray(), {});
    stored_devices stored;
    device_written announce;
    if (publisher)
        announce = [held = publisher](const vantri_dev_model& device) { held->publish(device); };
    for (const QJsonValue element : changes.toArray()) {
        const QJsonObject change = element.toObject();
        if (!change.contains(QLatin1String("modem_id")))
            continue;
        const quint32 modem_id = params::modem_id(change);
        // Storage's form of the id's 32 bits; the shard is judged in it too.
        const qint32 id = static_cast<qint32>(modem_id);
        if (!shard.owns(id))
            continue;
        if (!devices->IsDeviceAccesable(id))
            throw not_authorized();
        stored.insert(modem_id, devices->GetDevice(id)); // no_dev_in_db when not stored
        // The fields the element names, applied where writes to the device take turns.
        door->writeDevice(
            modem_id, [change](vantri_dev_model& device) { JSONMan::fromJson<vantri_dev_model>(change, device); },
            announce);
    }
    return done(changes.toArray(), stored);
}
