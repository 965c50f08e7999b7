// VantriMan: client relations and access. A client write changes the keys of the devices and
// stations it names, and the administrators' keys, in the same step that hands it to storage:
// access checks, the clients' feeds and every read see it as soon as the write is answered. The
// re-read of storage 10 s after a client write only repairs what another program changed, and
// an answer that a client write has overtaken since it was asked for is not taken.
#include "bs.h"
#include "logger.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

// Adding the same key twice is harmless: the check keeps one entry in apikeys, while the insert
// into clients overwrites the role. A key whose role changes therefore keeps its place in the list
// and gets the new role.
void setStationRelation(bs& station, const QString& key, client_model::Role role)
{
    bs_model& m = station.get_mutable_model();
    if (!m.apikeys.contains(key))
        m.apikeys.append(key);
    m.clients.insert(key, role);
}

// Both containers have to change together, or a key would remain listed without a role or the
// other way round. Removing a key the station doesn't hold changes nothing.
void removeStationRelation(bs& station, const QString& key)
{
    bs_model& m = station.get_mutable_model();
    m.apikeys.removeAll(key);
    m.clients.remove(key);
}

} // namespace

bool VantriMan::rereadOvertaken(const char* what) const
{
    // The mark is the value of relation_writes when the re-read was asked for. If the timer fired
    // at 4 and a client write made it 5, the answer is refused, because it may predate that write.
    // With no mark set, the answer is taken. The mark stays as it is after a refusal, so later
    // answers are refused too until relations_timer_fired stores a new one.
    if (!reread_asked_at || *reread_asked_at == relation_writes)
        return false;
    log_operator(_logger(), DEBUG) << "VantriMan: re-read " << what
                                   << " not taken: a client write came after it was asked for";
    return true;
}

void VantriMan::update_all_devices_api_keys(dev_clients_t map)
{
    if (rereadOvertaken("client-device relations"))
        return;
    relations.replaceDevices(map);
    // Every device is emptied before the map is applied, so a relation that is missing from
    // storage also disappears from the device.
    for (auto& d : registry.devices())
        d->clearClientRelations();
    int count = 0;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        for (quint32 id : it.value().second) {
            auto d = registry.device(id);
            if (!d)
                continue;
            d->addClientRelation(it.key(), it.value().first);
            ++count;
        }
    }
    log_operator(_logger(), DEBUG) << QString("VantriMan: Client-device relations updated for %1 clients and %2 realtions ")
                                          .arg(map.size())
                                          .arg(count);
}

void VantriMan::update_all_stations_api_keys(dev_clients_t map)
{
    if (rereadOvertaken("client-station relations"))
        return;
    relations.replaceStations(map);
    // Both containers are emptied on all stations first, as the loop below only adds.
    for (auto& s : registry.stations()) {
        s->get_mutable_model().apikeys.clear();
        s->get_mutable_model().clients.clear();
    }
    int count = 0;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        for (quint32 id : it.value().second) {
            auto s = registry.station(id);
            // An id without a registered station is skipped here, but relations received the whole
            // map above. registerStation reads the keys from there through giveKeys once the
            // station appears.
            if (!s)
                continue;
            s->get_mutable_model().apikeys.append(it.key());
            s->get_mutable_model().clients.insert(it.key(), it.value().first);
            ++count;
        }
    }
    log_operator(_logger(), DEBUG) << QString("VantriMan: Client-station relations updated for %1 clients and %2 realtions ")
                                          .arg(map.size())
                                          .arg(count);
}

void VantriMan::update_devices_api_keys_external(dev_clients_t devs, dev_clients_t stats)
{
    // Counting comes before any change, so the answer to a re-read asked for earlier no longer
    // matches its mark and can't undo this write.
    ++relation_writes;
    for (const KeyRelations::Change& c : relations.apply(devs, stats)) {
        // Relations that ended are removed before the current ones are set, so an id found in both
        // lists ends up with the relation.
        for (quint32 id : c.devices_left)
            if (auto d = registry.device(id))
                d->removeClientRelation(c.key);
        for (quint32 id : c.devices)
            if (auto d = registry.device(id))
                d->setClientRelation(c.key, c.role);
        for (quint32 id : c.stations_left)
            if (auto s = registry.station(id))
                removeStationRelation(*s, c.key);
        for (quint32 id : c.stations)
            if (auto s = registry.station(id))
                setStationRelation(*s, c.key, c.role);
        // The administrators' list follows the role on each change: a key written with any role
        // but admin loses administrator access here, without waiting for the re-read.
        setAdministrator(c.key, c.role == client_model::admin);
    }
    relations_timer->start();
    emit db_add_or_update_client_info(devs, stats);
}

void VantriMan::relations_timer_fired()
{
    // The mark is set before the requests are emitted, since a directly connected slot could
    // deliver its answer during the emit. One mark serves both answers and is also what
    // update_admin_api_keys is checked against.
    reread_asked_at = relation_writes;
    emit request_all_device_client_relations();
    emit request_all_station_client_relations();
}

void VantriMan::giveKeys(VantriDev& device) const
{
    device.clearClientRelations();
    for (const auto& key : relations.keysOfDevice(device.modemID()))
        device.addClientRelation(key.first, key.second);
}

void VantriMan::giveKeys(bs& station) const
{
    // Whatever keys the model arrived with, from a heartbeat or a stored row, are dropped, so that
    // relations alone decides who may access the station.
    bs_model& m = station.get_mutable_model();
    m.apikeys.clear();
    m.clients.clear();
    for (const auto& key : relations.keysOfStation(m.bs_id))
        setStationRelation(station, key.first, key.second);
}

bool VantriMan::isApiKeyAdmin(const QString& key) const
{
    // An empty key is refused before the list is looked at, so even an empty entry in the list
    // could not make a caller without a key an administrator.
    if (key.isEmpty())
        return false;
    std::lock_guard<std::mutex> lock(admin_keys_mutex);
    return admin_api_keys.contains(key);
}

void VantriMan::setAdministrator(const QString& key, bool administrator)
{
    // The test and the append happen under one lock, so two callers can't both find the key absent
    // and add it twice.
    std::lock_guard<std::mutex> lock(admin_keys_mutex);
    if (!administrator)
        admin_api_keys.removeAll(key);
    else if (!admin_api_keys.contains(key))
        admin_api_keys.append(key);
}

void VantriMan::update_admin_api_keys(QList<QString> keys)
{
    if (rereadOvertaken("administrator keys"))
        return;
    // The count is taken under the lock but logged after it is released, so access checks don't
    // wait for the log.
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(admin_keys_mutex);
        admin_api_keys = std::move(keys);
        count = admin_api_keys.size();
    }
    log_operator(_logger(), DEBUG) << "VantriMan: administrator keys updated, " << count << " keys";
}
