/*
 * Works out from a request's type and data which instance answers it, whether this one must refuse
 * it, and what a write changes for the others. Routing and refusal both take their ids from
 * devices_named, so they see the same devices in the same order. Shared writes are matched by name
 * first and go to instance 0, whatever ids they carry. Nothing is kept between calls.
 */
#include "instance_rule.h"

#include <QJsonArray>
#include <QJsonObject>
#include <vector>

#include "command_params.h"

served_elsewhere::~served_elsewhere() = default;

// Throwing and cloning under the class's own type lets a handler for served_elsewhere still match
// after the error has been copied and raised again.
void served_elsewhere::raise() const { throw served_elsewhere(*this); }
served_elsewhere* served_elsewhere::clone() const { return new served_elsewhere(*this); }

namespace instance_rule {

namespace {

// The writes of what every instance shares: done once, by instance 0, over the broker.
const char* const kSharedWrites[] = {"bs_write",        "deletestation", "bs_parameters",
                                     "clients",         "clients_devices", "deletemessage"};

bool is_shared_write(const QString& msg_type)
{
    for (const char* name : kSharedWrites)
        if (msg_type == QLatin1String(name))
            return true;
    return false;
}

// The devices a command names, in the order it names them, read as its handler reads them;
// none for a command that is not on devices. `on_devices` tells which it is.
std::vector<quint32> devices_named(const QString& msg_type, const QJsonDocument& document, bool* on_devices)
{
    const QJsonObject data = document.object(); // not an object: every key is absent
    std::vector<quint32> ids;
    *on_devices = true;
    // An absent key adds no id, so the list can be empty for a command that is on devices.
    auto single = [&](const char* key) {
        if (params::present(data, QLatin1String(key)))
            ids.push_back(params::modem_id(data, QLatin1String(key)));
    };
    if (msg_type == QLatin1String("dl") || msg_type == QLatin1String("send_dl")) {
        single("modem_id");
    } else if (msg_type == QLatin1String("prot")) {
        single("dev_id");
    } else if (msg_type == QLatin1String("device_write")) {
        for (const QJsonValue element : data.value(QLatin1String("device_array")).toArray())
            ids.push_back(params::modem_id(element.toObject()));
    } else if (msg_type == QLatin1String("deletedevice")) {
        // A negative id takes its unsigned form: -1 becomes 4294967295.
        for (int id : params::int_list(data, QStringLiteral("dev_ids")))
            ids.push_back(quint32(id));
    } else {
        *on_devices = false;
    }
    return ids;
}

} // namespace

// The modulo is unsigned, so the result stays between 0 and instances - 1: id 7 among 3 gives 1.
// The test for one or fewer also keeps a zero count out of the division.
int owner_of(quint32 id, int instances)
{
    return instances <= 1 ? 0 : int(id % quint32(instances));
}

std::optional<int> answering_instance(const QString& msg_type, const QJsonDocument& data, int instances)
{
    if (is_shared_write(msg_type))
        return 0;
    bool on_devices = false;
    const std::vector<quint32> ids = devices_named(msg_type, data, &on_devices);
    if (!on_devices)
        return std::nullopt;
    // The first id alone decides: ids 7 and 9 among 3 instances go to instance 1, which
    // refuse_devices_served_elsewhere then makes refuse, since 9 belongs to 0.
    return ids.empty() ? 0 : owner_of(ids.front(), instances);
}

void refuse_devices_served_elsewhere(const QString& msg_type, const QJsonDocument& data, const Shard& shard)
{
    if (shard.count <= 1)
        return;
    bool on_devices = false;
    for (quint32 id : devices_named(msg_type, data, &on_devices)) {
        const int owner = owner_of(id, shard.count);
        if (owner != shard.index)
            throw served_elsewhere(QStringLiteral("Device %1 is served by instance %2 of %3: send its commands there")
                                       .arg(id)
                                       .arg(owner)
                                       .arg(shard.count));
    }
}

// Narrower than kSharedWrites: deletemessage is absent, and change_of returns an empty change for
// it. A type added here needs a branch there too.
bool tells_other_instances(const QString& msg_type)
{
    for (const char* name : {"bs_write", "deletestation", "bs_parameters", "clients", "clients_devices"})
        if (msg_type == QLatin1String(name))
            return true;
    return false;
}

shared_change change_of(const QString& msg_type, const QJsonDocument& data)
{
    shared_change change;
    auto station_of = [&change](const QJsonValue& record) {
        change.stations.push_back(params::uint32_or(record.toObject(), QStringLiteral("bs_id"), 0));
    };
    if (msg_type == QLatin1String("bs_write")) {
        for (const QJsonValue record : data.object().value(QLatin1String("bs_array")).toArray())
            station_of(record);
    } else if (msg_type == QLatin1String("bs_parameters")) {
        // The data itself is the array of records here; an object reads as an empty array and
        // names no station.
        for (const QJsonValue record : data.array())
            station_of(record);
    } else if (msg_type == QLatin1String("deletestation")) {
        for (int id : params::id_list(data.object(), QStringLiteral("bs_ids")))
            change.stations.push_back(quint32(id));
    } else if (msg_type == QLatin1String("clients") || msg_type == QLatin1String("clients_devices")) {
        change.relations = true;
    }
    return change;
}

} // namespace instance_rule
