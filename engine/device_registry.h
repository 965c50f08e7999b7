#pragma once
// DeviceRegistry: the live devices of this instance's shard and every base station, by id,
// and the ids storage does not hold (UnknownDevices). The engine owns one; the shared
// pointers it hands out keep an object alive after its removal (a reader on another thread,
// or a device whose own call led to its deletion).
//
// Invariants: only ids of this instance's shard are held as devices (modem id modulo the
// instance count is the instance number); an id is a live device or unknown, never both;
// the instance settings are valid (a bad count is taken as 1, a bad number as 0). Engine
// thread only.
#include <QHash>
#include <functional>
#include <memory>

#include "bs_model.h"
#include "deleted_records.h"
#include "shard.h"
#include "unknown_devices.h"
#include "vantri_dev_model.h"

class VantriDev;
class VantriDeviceHost;
class bs;

class DeviceRegistry {
public:
    using Devices = QHash<quint32, std::shared_ptr<VantriDev>>;
    using Stations = QHash<quint32, std::shared_ptr<bs>>;

    explicit DeviceRegistry(Shard shard);
    ~DeviceRegistry();

    const Shard& shard() const { return shard_; }
    bool belongsToThisInstance(quint32 modem_id) const { return shard_.owns(modem_id); }

    std::shared_ptr<VantriDev> device(quint32 modem_id) const { return devices_.value(modem_id); }
    bool hasDevice(quint32 modem_id) const { return devices_.contains(modem_id); }
    // Registering a device takes it out of the unknown and the deleted ones.
    std::shared_ptr<VantriDev> addDevice(const vantri_dev_model& m, VantriDeviceHost* host);
    // The device leaves the live ones and is unknown from `now` on (storage does not hold it,
    // or is deleting it). False when it was not live.
    bool removeDevice(quint32 modem_id, const QDateTime& now);
    void reserveDevices(int count) { devices_.reserve(count); }
    const Devices& devices() const { return devices_; }
    UnknownDevices& unknown() { return unknown_; }
    const UnknownDevices& unknown() const { return unknown_; }
    // What commands deleted (a station taken up again, by a heartbeat or a write, is not).
    DeletedRecords& deletedDevices() { return deleted_devices_; }
    DeletedRecords& deletedStations() { return deleted_stations_; }

    std::shared_ptr<bs> station(quint32 bs_id) const { return stations_.value(bs_id); }
    bool hasStation(quint32 bs_id) const { return stations_.contains(bs_id); }
    // `report_status` is where the station reports a status change of its own (bs::StatusReport).
    std::shared_ptr<bs> addStation(const bs_model& m, std::function<void(const bs_model&)> report_status);
    bool removeStation(quint32 bs_id) { return stations_.remove(bs_id) != 0; }
    const Stations& stations() const { return stations_; }

    // Drops every object (they hold plain pointers back to the engine).
    void clear();

private:
    Devices devices_;
    UnknownDevices unknown_;
    DeletedRecords deleted_devices_;
    Stations stations_;
    DeletedRecords deleted_stations_;
    Shard shard_;
};
