#pragma once
// Stored radio devices. Made by IDatabase with a client scope; IsDeviceAccesable,
// GetReachableDevice and GetDevices are scoped by the device links, the rest act on every row. Every operation
// throws db_general_error_impl when the engine reports an error.
#include <QList>
#include <QString>
#include <list>
#include <optional>
#include <vector>

#include "vantri_dev_model.h"

class IDevRepository {
public:
    virtual ~IDevRepository() = default;
    virtual bool IsDeviceAccesable(int modem_id) = 0;
    // Throws no_dev_in_db when the device is not stored.
    virtual vantri_dev_model GetDevice(int modem_id) = 0;
    // The device as GetDevice reads it, when IsDeviceAccesable holds for it; nothing when it
    // does not. Throws no_dev_in_db when it holds and the device is not stored. A stored device
    // the scope reaches takes one read.
    virtual std::optional<vantri_dev_model> GetReachableDevice(int modem_id) = 0;
    virtual std::list<vantri_dev_model> GetAllDevices() = 0;
    // Scoped query. The out-pointers choose what is computed, in this precedence: total,
    // hw_types, protocols, else the matching devices.
    virtual std::list<vantri_dev_model> GetDevices(const std::vector<int>& ids, const QString& hw_type,
                                                   const QString& protocol, const QString& dl_mode,
                                                   const QString& ul_phy, const QString& dl_phy,
                                                   unsigned ul_lasttime_from, unsigned ul_lasttime_to,
                                                   unsigned freq_plan, int limit, int offset, int* total,
                                                   QList<QString>* hw_types,
                                                   QList<QString>* protocols) = 0;
    virtual void UpdateDevice(const vantri_dev_model& device) = 0;
    virtual void CreateDevice(const vantri_dev_model& device) = 0;
    virtual bool IsDeviceExists(int modem_id) = 0;
    // Its client links go with it.
    virtual void DeleteDevice(int modem_id) = 0;
};
