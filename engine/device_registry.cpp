/*
 * Creates the live devices and stations and keeps the side records in step: adding an object
 * clears its id from the records of unknown or deleted ids, and removing a device marks it
 * unknown.
 */
#include "device_registry.h"

#include "bs.h"
#include "logger.h"
#include "vantri_dev.h"

DeviceRegistry::DeviceRegistry(Shard shard)
{
    int instances = shard.count;
    int instance = shard.index;
    if (instances < 1) {
        log_operator(_logger(), ERROR) << "VantriMan: instance count " << instances << " taken as 1";
        instances = 1;
    }
    // Checked after the count is corrected, since the range depends on it: count 0 with number 3
    // ends as count 1, number 0.
    if (instance < 0 || instance >= instances) {
        log_operator(_logger(), ERROR) << "VantriMan: instance number " << instance << " outside 0.."
                                       << (instances - 1) << ", taken as 0";
        instance = 0;
    }
    shard_ = Shard{instances, instance};
}

DeviceRegistry::~DeviceRegistry() = default;

std::shared_ptr<VantriDev> DeviceRegistry::addDevice(const vantri_dev_model& m, VantriDeviceHost* host)
{
    auto d = std::make_shared<VantriDev>(m, host);
    // An id already held gets the new object; whoever has the old pointer keeps the old one.
    devices_.insert(m.modem_id, d);
    unknown_.forget(m.modem_id);
    deleted_devices_.forget(m.modem_id);
    return d;
}

bool DeviceRegistry::removeDevice(quint32 modem_id, const QDateTime& now)
{
    if (devices_.remove(modem_id) == 0)
        return false;
    unknown_.notInStorage(modem_id, now);
    return true;
}

std::shared_ptr<bs> DeviceRegistry::addStation(const bs_model& m, std::function<void(const bs_model&)> report_status)
{
    auto s = std::make_shared<bs>(m, std::move(report_status));
    stations_.insert(m.bs_id, s);
    deleted_stations_.forget(m.bs_id);
    return s;
}

void DeviceRegistry::clear()
{
    devices_.clear();
    stations_.clear();
}
