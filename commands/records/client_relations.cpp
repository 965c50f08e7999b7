#include "client_relations.h"

#include <QJsonArray>
#include <QMetaObject>

#include "command_params.h"
#include "engine_api.h"
#include "rabbit_device_publisher.h"

namespace {

// Exactly "admin" makes an administrator; any other role, or none, a user.
client_model::Role roleOf(const QJsonObject& element)
{
    return element.value(QLatin1String("role")).toString() == QLatin1String("admin") ? client_model::admin
                                                                                       : client_model::user;
}

QList<quint32> idsOf(const QJsonObject& element, const char* key)
{
    QList<quint32> ids;
    for (int id : params::int_list(element, QLatin1String(key)))
        ids.append(quint32(id));
    return ids;
}

} // namespace

client_relations client_relations::read(const QJsonObject& data)
{
    const QJsonArray elements = data.value(QLatin1String("clients_devices")).toArray();
    client_relations r;
    for (const QJsonValue value : elements) {
        const QJsonObject element = value.toObject();
        const QString key = element.value(QLatin1String("api_key")).toString();
        // A client stored with the empty key would match every request that names no key.
        if (key.isEmpty()) {
            ++r.without_key;
            continue;
        }
        const client_model::Role role = roleOf(element);
        r.devices.insert(key, qMakePair(role, idsOf(element, "dev_id")));
        r.stations.insert(key, qMakePair(role, idsOf(element, "bs_id")));
    }
    for (const auto& entry : r.devices)
        r.administrators += entry.first == client_model::admin ? 1 : 0;
    return r;
}

void client_relations::postToEngine(EngineApi& engine) const
{
    engine.applyClientRelations(devices, stations);
}

void client_relations::postPublication(rabbit_device_publisher& publisher) const
{
    publisher.publish(devices, stations);
}
