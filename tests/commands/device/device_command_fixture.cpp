/*
 * Builds the stored world that the device command tests run against, then starts an engine on it.
 * Devices, stations and clients are written to storage first, because the engine is built from
 * what is stored at that moment. Deletions the engine asks for go both to a list the tests can
 * read and to the storage manager.
 */
#include "device_command_fixture.h"

#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idev_repository.h"
#include "iultr_repository.h"

namespace devicecmd {

bs_model station(quint32 id, double latitude, double longitude)
{
    bs_model s;
    s.bs_id = id;
    s.online_status = 1;
    s.dl_status = 1;
    s.latitude = latitude;
    s.longitude = longitude;
    // This field is set from seconds, so kNow is divided by 1000 first: 1699999940, one minute
    // before the test's now.
    s.gps_lasttime = QDateTime::fromSecsSinceEpoch(kNow / 1000 - 60);
    return s;
}

vantri_dev_model::bs_state heardBy(quint32 bs, float rssi, double f_offset, float snr)
{
    vantri_dev_model::bs_state s;
    s.bs_id = bs;
    s.aver_rssi = rssi;
    s.aver_snr = snr;
    s.f_offset = f_offset;
    s.last_hb_ts = QDateTime::fromMSecsSinceEpoch(kNow - 60000, Qt::UTC);
    return s;
}

void DeviceCommandTest::start(const std::list<vantri_dev_model>& devices, const std::list<bs_model>& stations,
                              int instances, int instance, bool delete_granted)
{
    // A fatal failure here leaves start() early, but the calling test goes on unless it checks for
    // one itself.
    ASSERT_NO_FATAL_FAILURE(openStorage(instances, instance, delete_granted));
    storeDevices(devices);
    auto bss = storage->CreateBSRepository(kAdminScope);
    for (const bs_model& s : stations)
        bss->CreateStation(s);
    auto clients = storage->CreateClientRepository();
    clients->AddOrUpdateClientInfo(kAdmin, client_model::admin, {}, {});
    clients->AddOrUpdateClientInfo(kUserA, client_model::user, {10, 11}, {});
    clients->AddOrUpdateClientInfo(kUserB, client_model::user, {12}, {});

    startEngine(stations);
    QObject::connect(engine.get(), &VantriMan::db_delete_devices,
                     [this](dev_list_t ids) { deletedInStorage.push_back(ids); });
    QObject::connect(engine.get(), &VantriMan::db_delete_devices, storageManager.get(), &DBMan::delete_devices);
    // The result is dropped so that a test's next call sees just the lines logged after the setup.
    newLogLines();
}

void DeviceCommandTest::storeDevices(const std::list<vantri_dev_model>& devices)
{
    auto repo = storage->CreateDevRepository(kAdminScope);
    storage->BeginTransaction();
    for (const vantri_dev_model& d : devices) {
        repo->CreateDevice(d);
        repo->UpdateDevice(d);  // the row's station data, phys and last uplink
    }
    storage->CommitTransaction();
}

void DeviceCommandTest::storeUplink(const ultr_model& message)
{
    storage->CreateUltrRepository(kAdminScope)->AddMessage(message);
}

void DeviceCommandTest::settleAndSave()
{
    // Posted work has to run first so that its changes are in the batches when they are flushed;
    // the second settle delivers what the flush posted.
    settle();
    engine->flush_all_batches();
    settle();
}

} // namespace devicecmd
