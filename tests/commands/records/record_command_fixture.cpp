/*
 * Builds the state the record tests share: devices, stations and clients are stored first, then
 * the engine is started with the same stations, and last its delete and client-update signals are
 * connected to the storage manager.
 */
#include "record_command_fixture.h"

#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idev_repository.h"

namespace recordcmd {

void RecordCommandTest::start(const Setup& setup)
{
    // A fatal failure while opening the storage returns from here, so nothing below uses it.
    ASSERT_NO_FATAL_FAILURE(openStorage(setup.instances, setup.instance, setup.deleteGranted));
    auto devices = storage->CreateDevRepository(kAdminScope);
    for (quint32 id : {10u, 11u, 12u, 13u})
        devices->CreateDevice(testcmd::device(id));
    auto bss = storage->CreateBSRepository(kAdminScope);
    for (const bs_model& s : setup.stations)
        bss->CreateStation(s);
    if (setup.withClients) {
        auto clients = storage->CreateClientRepository();
        clients->AddOrUpdateClientInfo(kAdmin, client_model::admin, {}, {});
        clients->AddOrUpdateClientInfo(kUserA, client_model::user, {10, 11}, {1, 2});
        clients->AddOrUpdateClientInfo(kUserB, client_model::user, {12}, {3});
    }

    startEngine(setup.stations);
    QObject::connect(engine.get(), &VantriMan::db_delete_stations, storageManager.get(), &DBMan::delete_stations);
    QObject::connect(engine.get(), &VantriMan::db_add_or_update_client_info, storageManager.get(),
                     &DBMan::addOrUpdateClientInfo);
    // Drops the lines logged during set-up, so a test counts its own.
    newLogLines();
}

} // namespace recordcmd
