#include "client_relations.h"

#include <QJsonArray>
#include <QMetaObject>
#include <QSet>

#include "command_params.h"
#include "engine_api.h"
#include "exceptions.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "rabbit_device_publisher.h"

namespace {

// A role by its name (the request's field holds no other); none named, a user.
client_model::Role roleOf(const QJsonObject& element)
{
    client_model::Role role = client_model::user;
    client_model::roleOfName(element.value(QLatin1String("role")).toString(), &role);
    return role;
}

QList<quint32> idsOf(const QJsonObject& element, const char* key)
{
    QList<quint32> ids;
    for (int id : params::int_list(element, QLatin1String(key)))
        ids.append(quint32(id));
    return ids;
}

// Each different id the relations name, once: `stored` it, or `missing` throws for it.
template <class Stored, class Missing>
void requireEach(const dev_clients_t& relations, Stored stored, Missing missing)
{
    QSet<quint32> asked;
    for (const auto& entry : relations)
        for (quint32 id : entry.second)
            if (!asked.contains(id)) {
                if (!stored(static_cast<int>(id)))
                    missing(static_cast<int>(id));
                asked.insert(id);
            }
}

} // namespace

client_relations client_relations::read(const QJsonObject& data)
{
    const QJsonArray elements = data.value(QLatin1String("clients_devices")).toArray();
    client_relations r;
    for (const QJsonValue value : elements) {
        const QJsonObject element = value.toObject();
        // Never empty (the row's fields): a client stored with the empty key would match every
        // request that names no key.
        const QString key = element.value(QLatin1String("api_key")).toString();
        const client_model::Role role = roleOf(element);
        r.devices.insert(key, qMakePair(role, idsOf(element, "dev_id")));
        r.stations.insert(key, qMakePair(role, idsOf(element, "bs_id")));
    }
    for (const auto& entry : r.devices)
        r.administrators += entry.first == client_model::admin ? 1 : 0;
    return r;
}

void client_relations::requireStored(IDatabase& storage) const
{
    // Whether a row is stored is asked of every row, whatever the scope.
    const auto stored_devices = storage.CreateDevRepository({});
    const auto stored_stations = storage.CreateBSRepository({});
    requireEach(
        devices, [&](int id) { return stored_devices->IsDeviceExists(id); }, [](int id) { throw no_dev_in_db(id); });
    requireEach(
        stations, [&](int id) { return stored_stations->IsStationExists(id); }, [](int id) { throw no_bs_in_db(id); });
}

void client_relations::postToEngine(EngineApi& engine) const
{
    engine.applyClientRelations(devices, stations);
}

void client_relations::postPublication(rabbit_device_publisher& publisher) const
{
    publisher.publish(devices, stations);
}
