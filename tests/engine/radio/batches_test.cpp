// The four save batches at their strict limits, and client relations with the debounced
// re-read.
#include "radio_support.h"

using namespace radiotest;

// Queues items into the engine, moves a clock by hand and checks in rec what has been handed to
// storage and when. A queue call can flush a batch by itself once the count is exceeded. For a
// batch that leaves by age, a test advances the clock and then makes the engine look, through
// pass() or check_if_need_to_save_smth(). The relation tests further down use the same recorder,
// but each builds its own configuration.
class Batches : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7)};
        c.devices = {device(1)};
        build(c);
    }
    // Invoked by name through the meta-object, so the compiler does not check it: after a rename
    // this still builds, and the age checks below fail instead.
    void pass() { QMetaObject::invokeMethod(man.get(), "processAllUplinks"); }
};

TEST_F(Batches, MessagesFlushAbove5000OrAfterMoreThan1000ms)
{
    // The 5000th message reaches the limit without exceeding it, so nothing leaves. The 5001st
    // triggers the flush and goes out in the same batch.
    for (int i = 0; i < 5000; ++i)
        man->queue_ultr_for_save(uplink(1, 7));
    EXPECT_TRUE(rec.saved_ultrs.empty());
    man->queue_ultr_for_save(uplink(1, 7));
    ASSERT_EQ(rec.saved_ultrs.size(), 1u);
    EXPECT_EQ(rec.saved_ultrs[0].size(), 5001);

    // A lone message can leave only by age. Its batch size of 1 at the end also shows that the
    // count flush left nothing behind.
    man->queue_ultr_for_save(uplink(1, 7));
    tarvex::Clock::advanceMs(1000);
    pass();
    EXPECT_EQ(rec.saved_ultrs.size(), 1u) << "1000 ms is not more than 1000 ms";
    tarvex::Clock::advanceMs(1);
    pass();
    ASSERT_EQ(rec.saved_ultrs.size(), 2u);
    EXPECT_EQ(rec.saved_ultrs[1].size(), 1);
}

TEST_F(Batches, DownlinkStatusesFlushAbove500OrAfterMoreThan500ms)
{
    dlapp_model dl;
    dl.modem_id = 1;
    // One batch of 501 shows that the 500th status did not flush early; a flush at 500 would leave
    // a first batch of 500.
    for (int i = 0; i < 501; ++i)
        man->queue_dl_status(dl, device(1));
    ASSERT_EQ(rec.saved_dl_statuses.size(), 1u);
    EXPECT_EQ(rec.saved_dl_statuses[0].size(), 501);
    EXPECT_EQ(rec.statuses.size(), 501u) << "each status is published at once";
    man->queue_dl_status(dl, device(1));
    tarvex::Clock::advanceMs(500);
    pass();
    EXPECT_EQ(rec.saved_dl_statuses.size(), 1u);
    tarvex::Clock::advanceMs(1);
    pass();
    EXPECT_EQ(rec.saved_dl_statuses.size(), 2u);
}

TEST_F(Batches, StationStatusesFlushWhenQueuedAfterMoreThan10sOrOnTheDeviceTick)
{
    tarvex::Clock::advanceMs(9999);
    man->queue_bs_status(station(7));
    EXPECT_TRUE(rec.saved_bs.empty());
    // 9999 + 2 = 10001 ms, just past the limit. Station 7's status has waited since 9999, and the
    // next queue call is what sends it.
    tarvex::Clock::advanceMs(2);  // 10001 ms after construction
    man->queue_bs_status(station(8));
    ASSERT_EQ(rec.saved_bs.size(), 1u);
    EXPECT_EQ(rec.saved_bs[0].size(), 2) << "the whole batch, itself included";

    // A last status is saved by the 3000 ms tick even when none follows.
    man->queue_bs_status(station(7));
    tarvex::Clock::advanceMs(10001);
    man->check_if_need_to_save_smth();
    ASSERT_EQ(rec.saved_bs.size(), 2u);
    EXPECT_EQ(rec.saved_bs[1].size(), 1);
}

TEST_F(Batches, DeletedStationsPendingStatusesAreDropped)
{
    man->queue_bs_status(station(7));
    man->queue_bs_status(station(9));
    // Station 55 is not configured and has nothing pending, yet its id is still passed on to
    // storage with the deletion. Station 9's status is the one that stays pending.
    man->delete_stations({7, 55});
    EXPECT_EQ(man->pendingBsStatuses(), 1);
    ASSERT_EQ(rec.deleted_stations.size(), 1u);
    EXPECT_EQ(rec.deleted_stations[0], (dev_list_t{7, 55}));
    EXPECT_FALSE(man->findStation(7));
}

TEST_F(Batches, DeviceParametersKeepTheLatestModelPerModem)
{
    vantri_dev_model a = device(1), b = device(1);
    b.hw_type = "second";
    man->update_all_device_params(a);
    // The second update replaces the model but does not restart the age: the flush comes at 2001
    // ms, only 1001 ms after that update.
    tarvex::Clock::advanceMs(1000);
    man->update_all_device_params(b);
    EXPECT_EQ(man->pendingDevices(), 1);
    EXPECT_TRUE(rec.saved_devices.empty());
    tarvex::Clock::advanceMs(1000);
    man->check_if_need_to_save_smth();
    EXPECT_TRUE(rec.saved_devices.empty()) << "2000 ms is not more than 2000 ms";
    tarvex::Clock::advanceMs(1);
    man->check_if_need_to_save_smth();
    ASSERT_EQ(rec.saved_devices.size(), 1u);
    EXPECT_EQ(rec.saved_devices[0].value(1).hw_type, QString("second"));
}

TEST_F(Batches, DeviceParametersFlushAboveTheCountLimit)
{
    // Ids 100 to 1099 give 1000 distinct modems. They must differ, because repeated updates of one
    // modem take a single place in the batch.
    for (quint32 id = 100; id < 1100; ++id)
        man->update_all_device_params(device(id));
    EXPECT_TRUE(rec.saved_devices.empty());
    man->update_all_device_params(device(5000));
    ASSERT_EQ(rec.saved_devices.size(), 1u);
    EXPECT_EQ(rec.saved_devices[0].size(), 1001);
}

class Relations : public RadioTest {};

TEST_F(Relations, ReplacedWholesaleFromStorageWithDuplicatesKept)
{
    EngineConfig c;
    c.stations = {station(7)};
    c.devices = {device(5), device(6)};
    // Device 5 is listed twice and so gets the key twice. 77 matches no configured device and must
    // not disturb the others.
    c.keys_to_devices.insert("k1", qMakePair(client_model::user, QList<quint32>{5, 5, 77}));
    build(c);
    EXPECT_EQ(dev(5).model().apikeys, (QList<QString>{"k1", "k1"}));
    EXPECT_TRUE(dev(6).model().apikeys.isEmpty());
    // The new map does not mention k1, so device 5 losing it shows a replacement, not a merge.
    dev_clients_t fresh;
    fresh.insert("k2", qMakePair(client_model::admin, QList<quint32>{6}));
    man->update_all_devices_api_keys(fresh);
    EXPECT_TRUE(dev(5).model().apikeys.isEmpty());
    EXPECT_EQ(dev(6).model().client_roles.value("k2"), client_model::admin);
}

TEST_F(Relations, BurstOfChangesGivesOneReReadTenSecondsAfterTheLast)
{
    build(EngineConfig{});
    // Even a write naming no keys starts the timer and is handed to storage.
    man->update_devices_api_keys_external({}, {});
    EXPECT_TRUE(man->relationsTimer().isActive());
    EXPECT_EQ(man->relationsTimer().interval(), 10000);
    EXPECT_TRUE(man->relationsTimer().isSingleShot());
    man->update_devices_api_keys_external({}, {});
    EXPECT_EQ(rec.client_infos, 2);
    EXPECT_EQ(rec.relation_rereads, 0);
    // Called directly to stand for the timer's expiry, so the test need not wait ten seconds.
    man->relations_timer_fired();
    EXPECT_EQ(rec.relation_rereads, 1);
}

TEST_F(Relations, AdministratorsAndEmptyKeys)
{
    EngineConfig c;
    // The configured list itself holds an empty key, so the refusal below cannot come from the key
    // merely being absent.
    c.admins = {"boss", ""};
    c.devices = {device(5)};
    c.keys_to_devices.insert("k1", qMakePair(client_model::user, QList<quint32>{5}));
    build(c);
    EXPECT_TRUE(man->isApiKeyAdmin("boss"));
    EXPECT_FALSE(man->isApiKeyAdmin("Boss"));
    EXPECT_FALSE(man->isApiKeyAdmin("")) << "an empty key is never an administrator's";
    EXPECT_TRUE(dev(5).apikeyHasAccess("k1"));
    EXPECT_FALSE(dev(5).apikeyHasAccess(""));
}
