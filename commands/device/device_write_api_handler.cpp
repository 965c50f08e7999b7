#include "device_write_api_handler.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include "command_params.h"
#include "engine_api.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "item_refusal.h"
#include "json_man.h"
#include "operator_key_rule.h"
#include "phy.h"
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

// The fields `change` names by the name a read shows for no value: the device keeps its own.
QSet<QString> named_as_none(const QJsonObject& change)
{
    QSet<QString> kept;
    if (change.value(QLatin1String("dl_mode")) == QJsonValue(QLatin1String(kInvalidModeName)))
        kept.insert(QStringLiteral("dl_mode"));
    for (const char* key : {"dl_phy", "ul_phy"})
        if (change.value(QLatin1String(key)) == QJsonValue(QLatin1String(kUnknownPhyName)))
            kept.insert(QLatin1String(key));
    return kept;
}

QJsonDocument done(const QJsonArray& records, const stored_devices& stored)
{
    return write_answer(records, request_fields::device_record(), [&stored](const QJsonObject& record) {
        QSet<QString> kept = named_as_none(record);
        const auto device = stored.constFind(params::modem_id(record));
        if (device != stored.cend())
            kept += engine_keeps(record, *device);
        return kept;
    });
}

} // namespace

DeviceWriteApiHandler::DeviceWriteApiHandler(std::shared_ptr<pooled_connection> connection_,
                                             std::shared_ptr<EngineApi> door_,
                                             std::shared_ptr<rabbit_device_publisher> publisher_)
    : connection(std::move(connection_)), door(std::move(door_)), publisher(std::move(publisher_))
{
}

std::shared_ptr<DeviceWriteApiHandler> DeviceWriteApiHandler::create(const command_services& s)
{
    return std::make_shared<DeviceWriteApiHandler>(command_services::new_lease(), s.door, s.device_publisher);
}

bool DeviceWriteApiHandler::filter(const QString&) const
{
    return true;
}

QJsonDocument DeviceWriteApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonArray changes = command.data.object().value(QLatin1String("device_array")).toArray();
    const quint64 read_at = door->commitsConfirmed(); // before the devices are read
    const auto devices = connection->database()->CreateDevRepository(access.scope);
    // Every element is judged before any is written: one the caller may not touch, or whose
    // device is not stored, refuses the whole request.
    stored_devices stored;
    std::vector<client_device_write> writes;
    for (const QJsonValue element : changes) {
        const QJsonObject change = element.toObject(); // an object naming its device (the row's fields)
        const quint32 modem_id = params::modem_id(change);
        // Storage's form of the id's 32 bits.
        const qint32 id = static_cast<qint32>(modem_id);
        std::optional<vantri_dev_model> device = devices->GetReachableDevice(id); // no_dev_in_db when not stored
        if (!device)
            refuse_item(item::device(modem_id));
        stored.insert(modem_id, *device);
        // The fields the element names, applied where writes to the device take turns.
        writes.push_back({std::move(*device),
                          [change](vantri_dev_model& written) { JSONMan::fromJson<vantri_dev_model>(change, written); }});
    }
    device_written announce;
    if (publisher)
        announce = [held = publisher](const vantri_dev_model& device) { held->publish(device); };
    // Taken by the engine before the answer, whole: a device a command deleted meanwhile
    // refuses it (no_dev_in_db).
    if (!writes.empty())
        door->writeDevices(std::move(writes), announce, read_at);
    return done(changes, stored);
}
