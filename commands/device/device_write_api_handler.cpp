#include "device_write_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>

#include "engine_api.h"
#include "command_params.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "json_man.h"
#include "pooled_connection.h"
#include "rabbit_device_publisher.h"

namespace {

QJsonDocument done()
{
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), true}});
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
        return done();
    for (const QJsonValue element : changes.toArray()) {
        const QJsonObject change = element.toObject();
        if (!change.contains(QLatin1String("modem_id")))
            continue;
        // Storage's form of the id's 32 bits; the shard is judged in it too.
        const qint32 id = static_cast<qint32>(params::modem_id(change));
        if (!shard.owns(id))
            continue;
        if (!devices->IsDeviceAccesable(id))
            throw not_authorized();
        vantri_dev_model device = devices->GetDevice(id);  // no_dev_in_db when not stored
        JSONMan::fromJson<vantri_dev_model>(change, device);
        door->updateDevice(device);
        if (publisher)
            publisher->publish(device); // re-posted to the publisher's own thread
    }
    return done();
}
