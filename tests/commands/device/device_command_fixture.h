#pragma once
// The device commands against the real storage plugin on a temporary SQLite file and a real
// radio engine built from what was stored. Handlers run on a pool thread while the test's
// thread runs the engine's event loop, as in the server.
#include <QVariantMap>
#include <list>
#include <vector>

#include "stored_command_test.h"
#include "ultr_model.h"
#include "vantri_man.h"

namespace devicecmd {

constexpr qint64 kNow = 1700000000000;  // ms since the epoch

// Keys of the stored clients.
inline const QString kAdmin = QStringLiteral("adm-key");
inline const QString kUserA = QStringLiteral("user-a");  // sees devices 10 and 11
inline const QString kUserB = QStringLiteral("user-b");  // sees device 12

using testcmd::command;
using testcmd::device;
using testcmd::kAdminScope;

bs_model station(quint32 id, double latitude, double longitude);
vantri_dev_model::bs_state heardBy(quint32 bs, float rssi, double f_offset = 0.0, float snr = 10.0f);

class DeviceCommandTest : public testcmd::StoredCommandTest {
protected:
    DeviceCommandTest() : StoredCommandTest(kNow) {}

    // Settings file, storage, stored clients (kAdmin; kUserA with 10 and 11; kUserB with 12)
    // and the devices and stations given; then the engine built from storage.
    void start(const std::list<vantri_dev_model>& devices, const std::list<bs_model>& stations = {},
               int instances = 1, int instance = 0, bool delete_granted = true);
    // Stores devices in bulk (after start, before the engine is used).
    void storeDevices(const std::list<vantri_dev_model>& devices);
    void storeUplink(const ultr_model& message);

    // Lets the engine run what was posted to it and hands its batches to storage.
    void settleAndSave();

    VantriDev* engineDevice(quint32 id) { return engine->findDevice(id).get(); }

    std::vector<dev_list_t> deletedInStorage;  // what the engine handed to storage
};

} // namespace devicecmd
