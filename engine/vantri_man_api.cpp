// VantriMan: the registry read-outs for other threads and the device operations for the APIs.
#include <algorithm>

#include "bs.h"
#include "clock.h"
#include "engine_access.h"
#include "hex_id.h"
#include "logger.h"
#include "vantri_dev.h"
#include "vantri_man.h"

// ---------------------------------------------------------------- registry for other threads

std::shared_ptr<VantriDev> VantriMan::getDevice(quint32 modem_id)
{
    // The registry is read on the engine's thread, through the mailbox. The id is captured by
    // value because the task may run after this call has given up waiting. An unknown id gives a
    // null pointer, and the shared pointer keeps the device object alive even if the registry
    // drops it meanwhile.
    return engine_access::call(*mailbox, [this, modem_id] { return registry.device(modem_id); });
}

std::shared_ptr<bs> VantriMan::getBS(quint32 bs_id)
{
    return engine_access::call(*mailbox, [this, bs_id] { return registry.station(bs_id); });
}

quint32 VantriMan::numOfDevices()
{
    return engine_access::call(*mailbox, [this] { return static_cast<quint32>(registry.devices().size()); });
}

quint32 VantriMan::numOfStations()
{
    return engine_access::call(*mailbox, [this] { return static_cast<quint32>(registry.stations().size()); });
}

// The model is copied while still on the engine's thread, so the caller holds a snapshot that
// later changes do not reach. An empty optional means the id is unknown.
std::optional<vantri_dev_model> VantriMan::getDeviceModel(quint32 modem_id)
{
    return engine_access::call(*mailbox, [this, modem_id]() -> std::optional<vantri_dev_model> {
        auto d = registry.device(modem_id);
        if (!d)
            return std::nullopt;
        return d->model();
    });
}

std::optional<bs_model> VantriMan::getBSModel(quint32 bs_id)
{
    return engine_access::call(*mailbox, [this, bs_id]() -> std::optional<bs_model> {
        auto s = registry.station(bs_id);
        if (!s)
            return std::nullopt;
        return s->get_model();
    });
}

void VantriMan::markBsDataClearPending(quint32 modem_id)
{
    engine_access::call(*mailbox, [this, modem_id] {
        if (auto d = registry.device(modem_id))
            d->markStationDataClearPending();
    });
}

// Returns the ids that were found; unknown ones are left out, and an id given twice is handled and
// returned twice. The slot is looked up by name at run time, so a rename of clear_bs_data has to
// be made in this string too.
QList<quint32> VantriMan::clearBsData(const QList<quint32>& modem_ids)
{
    return engine_access::call(*mailbox, [this, modem_ids] {
        QList<quint32> held;
        for (quint32 id : modem_ids) {
            auto d = registry.device(id);
            if (!d)
                continue;
            // Set at once, before the slot is queued: the mark is in place when the caller gets
            // its reply, though the clearing itself may still be waiting in the event queue.
            d->markStationDataClearPending();
            // Queued even on the engine thread: the caller's reply never waits for the save.
            QMetaObject::invokeMethod(d.get(), "clear_bs_data", Qt::QueuedConnection);
            held.append(id);
        }
        return held;
    });
}

bool VantriMan::isDeviceNotInDb(quint32 modem_id)
{
    return engine_access::call(*mailbox, [this, modem_id] { return registry.unknown().contains(modem_id); });
}

dev_params_t VantriMan::fetchDevices(const QList<quint32>& ids)
{
    return engine_access::call(*mailbox, [this, ids] {
        dev_params_t out;
        for (quint32 id : ids)
            if (auto d = registry.device(id))
                out.insert(id, d->model());
        return out;
    });
}

bs_params_t VantriMan::fetchAllStations()
{
    // getAllBSMap makes a mailbox call of its own, so this one is nested and relies on a call made
    // on the engine's thread running in place.
    return engine_access::call(*mailbox, [this] { return getAllBSMap(); });
}

std::optional<vantri_prot_state> VantriMan::fetchProtState(quint32 modem_id)
{
    return engine_access::call(*mailbox, [this, modem_id]() -> std::optional<vantri_prot_state> {
        auto d = registry.device(modem_id);
        if (!d)
            return std::nullopt;
        vantri_prot_state s;
        d->protocol().get_state(s);
        return s;
    });
}

// ---------------------------------------------------------------- device operations for the APIs

void VantriMan::update_device_external(vantri_dev_model m)
{
    // The whole model is replaced, change notes included, so the notes that count are those m
    // brings. The lambda can hold m by reference because write_device_external calls it before
    // returning.
    write_device_external(m.modem_id, [&m](vantri_dev_model& d) { d = m; }, nullptr);
}

// An unknown id ends the write silently: neither change nor written is called, so a caller must
// not wait for written as its only sign of completion.
void VantriMan::write_device_external(quint32 modem_id, const device_change& change, const device_written& written)
{
    log_operator(_logger(), DEBUG) << "VantriMan: external device update ID: " << hexId(modem_id);
    auto d = registry.device(modem_id);
    if (!d)
        return;
    vantri_dev_model m = d->model();
    m.changes.clear(); // the notes of this write alone
    change(m);
    d->applyOperatorWrite(m);
    // The model is read again from the device, not taken from m: what is saved, and what written
    // receives, is the state after applyOperatorWrite.
    update_all_device_params(d->model());
    if (written)
        written(d->model());
}

// Unlike write_device_external, this registers devices it does not know. The models are read back
// after the parameters are applied and leave together in one signal, which is emitted even for an
// empty map.
void VantriMan::update_devices_external(dev_params_t map)
{
    log_operator(_logger(), DEBUG)
        << QString("VantriMan: Updated devices params from external request for %1 devices").arg(map.size());
    dev_params_t result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const vantri_dev_model& in = it.value();
        const quint32 M = it.key();
        auto d = registry.device(M);
        if (!d) {
            // The map key decides the identity: a modem_id inside the model that differs from its
            // key is overwritten before the device is registered.
            vantri_dev_model fresh = in;
            fresh.modem_id = M;
            d = registerNewDevice(fresh);
        }
        d->applyExternalParameters(in);
        result.insert(M, d->model());
    }
    emit db_save_or_create_all_devices_params(result);
}

void VantriMan::delete_devices(dev_list_t ids)
{
    log_operator(_logger(), DEBUG) << QString("VantriMan: external device delete for %1 devices").arg(ids.size());
    const QDateTime now = tarvex::Clock::nowUtc();
    // The commands' commit that holds these deletions: a write after them finds them gone.
    const quint64 commit = command_commits->upcoming();
    // The deletion is noted under the commit number before the lookup, so it is recorded even for
    // ids the registry does not hold. Queued downlinks are failed while the device can still be
    // found, which removeDevice ends.
    for (quint32 id : ids) {
        registry.deletedDevices().deleted(id, commit);
        if (const std::shared_ptr<VantriDev> d = registry.device(id))
            d->failQueuedDownlinks();
        // Unknown from now on: its next uplinks are dropped, not taken as a new device's.
        if (!registry.removeDevice(id, now))
            continue;
        log_operator(_logger(), DEBUG) << protocolLogId(id) << " Device deleted";
    }
    uplinks->dropUplinksOfDeletedDevices();
    // Carries the full list as given, including ids that were not in the registry.
    emit db_delete_devices(ids);
}

// The filters add up, and an empty ids, protocol or hw_type filter lets everything through. An
// empty api_key is the exception: without all_devices it yields no ids at all.
QList<int> VantriMan::getAllDevicesIds(const QList<int>& ids, const QString& api_key, const QString& protocol,
                                       const QString& hw_type, bool all_devices)
{
    return engine_access::call(*mailbox, [=]() {
        QList<int> out;
        if (api_key.isEmpty() && !all_devices)
            return out;
        const bool admin = all_devices || isApiKeyAdmin(api_key);
        for (auto it = registry.devices().constBegin(); it != registry.devices().constEnd(); ++it) {
            const quint32 id = it.key();
            const VantriDev& d = **it;
            // Both sides use the same cast to int, so ids above 2147483647 still match: 4294967295
            // is compared, and returned, as -1.
            if (!ids.isEmpty() && !ids.contains(static_cast<int>(id)))
                continue;
            if (!admin && !d.model().apikeys.contains(api_key))
                continue;
            if (!protocol.isEmpty() && d.model().protocol != protocol)
                continue;
            if (!hw_type.isEmpty() && d.model().hw_type != hw_type)
                continue;
            out.append(static_cast<int>(id));
        }
        return out;
    });
}

dev_params_t VantriMan::getAllDevicesMap()
{
    return engine_access::call(*mailbox, [this] {
        dev_params_t out;
        for (auto it = registry.devices().constBegin(); it != registry.devices().constEnd(); ++it)
            out.insert(it.key(), (*it)->model());
        return out;
    });
}

bs_params_t VantriMan::getAllBSMap()
{
    return engine_access::call(*mailbox, [this] {
        bs_params_t out;
        for (auto it = registry.stations().constBegin(); it != registry.stations().constEnd(); ++it)
            out.insert(it.key(), (*it)->get_model());
        return out;
    });
}

void VantriMan::get_alldevices_asinc()
{
    emit devices_asinc(getAllDevicesMap());
}

void VantriMan::get_devices_asinc(QList<quint32> ids)
{
    dev_params_t out;
    for (quint32 id : ids)
        if (auto d = registry.device(id))
            out.insert(id, d->model());
    emit devices_asinc(out);
}

void VantriMan::get_allstations_asinc()
{
    emit stations_asinc(getAllBSMap());
}

// An unknown modem emits nothing, so a listener gets no answer for it, whereas fetchProtState
// returns an empty optional.
void VantriMan::get_prot_state_asinc(uint modem_id)
{
    auto d = registry.device(modem_id);
    if (!d)
        return;
    vantri_prot_state s;
    d->protocol().get_state(s);
    emit prot_asinc(s);
}

// Reads the figures count_active_modems left at its last run; nothing is counted here, so no
// mailbox call is needed.
QPair<quint32, quint32> VantriMan::getActiveModemsStat() const
{
    return qMakePair(active_modems_hour.load(), active_modems_day.load());
}

bool VantriMan::isTimeSyncLocked() const
{
    return time_sync_locked.load();
}

void VantriMan::setTimeSyncLocked(bool locked)
{
    time_sync_locked.store(locked);
    emit db_save_time_sync_lock(locked);
}

namespace {

// When the device was last heard: as storage held it when the engine took it up (the devices
// loaded at start carry their stored last uplink), until the engine hears a later uplink of its
// own, so a restart does not make every device look silent.
QDateTime lastHeard(const VantriDev& d)
{
    const QDateTime stored = d.storedLastULTime();
    return stored.isValid() ? std::max(d.getLastULTime(), stored) : d.getLastULTime();
}

} // namespace

// Both limits are strict. With now = 1000000 they are 996400 and 913600: a device last heard at
// 990000 counts for the day only, one heard at 998000 for both. The totals are built in locals and
// stored at the end, so readers never see a half-finished count.
void VantriMan::count_active_modems()
{
    const qint64 now = tarvex::Clock::nowSecs();
    const quint32 H = static_cast<quint32>(now - 3600);
    const quint32 D = static_cast<quint32>(now - 86400);
    quint32 hour = 0, day = 0;
    for (const auto& d : registry.devices()) {
        const quint32 T = static_cast<quint32>(lastHeard(*d).toSecsSinceEpoch());
        if (T > H)
            ++hour;
        if (T > D)
            ++day;
    }
    active_modems_hour.store(hour);
    active_modems_day.store(day);
}
