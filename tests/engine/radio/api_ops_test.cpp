// Device operations for the APIs: outside updates, deletion, filtered id lists, snapshots,
// active-modem counters and the time-sync flag.
#include <functional>

#include "radio_support.h"

#include <QCoreApplication>
#include <atomic>
#include <thread>

using namespace radiotest;

// The tests call the manager as the APIs do and check three things: the live device models, what
// the recorder saw being saved, and the number of devices waiting to be saved.
class ApiOps : public RadioTest {
protected:
    // Devices 2, 4 and 6 belong to instance 0 of 2, while 5 falls to another instance. Protocol
    // and hardware overlap on purpose: GAS alone selects 4 and 6, and adding HW1 leaves 4. The key
    // "user" covers 2 and 6.
    void SetUp() override
    {
        EngineConfig c;
        c.instances = 2;
        c.instance = 0;
        c.stations = {station(7)};
        vantri_dev_model a = device(2), b = device(4), x = device(6);
        a.protocol = "WATER";
        a.hw_type = "HW1";
        b.protocol = "GAS";
        b.hw_type = "HW1";
        x.protocol = "GAS";
        x.hw_type = "HW2";
        c.devices = {a, b, x};
        c.keys_to_devices.insert("user", qMakePair(client_model::user, QList<quint32>{2, 6}));
        build(c);
    }
};

TEST_F(ApiOps, DeviceWriteKeepsRelationsAndEngineState)
{
    man->update_device_external(device(99));  // unregistered: nothing
    EXPECT_FALSE(man->findDevice(99));

    VantriDev& d = dev(2);
    // These three values belong to the running engine. The write below is built from a fresh model
    // without them, so they survive only if the update carries them over.
    d.mutable_model().crypto_iter_dl = 500;
    d.mutable_model().bs_data[7].rating = 300;
    d.mutable_model().key_ctx_ready = true;
    vantri_dev_model write = device(2);
    write.hw_type = "NEW";
    write.apikeys = {"intruder"};
    write.crypto_iter_dl = 10;  // would reuse keystream
    man->update_device_external(write);
    EXPECT_EQ(d.model().hw_type, QString("NEW"));
    EXPECT_EQ(d.model().apikeys, (QList<QString>{"user"}));
    EXPECT_EQ(d.model().crypto_iter_dl, 500u) << "the downlink iterator never moves back";
    EXPECT_EQ(d.model().bs_data.value(7).rating, 300u);
    EXPECT_TRUE(d.model().key_ctx_ready);
    // The accepted write has queued the device for saving. The earlier write to unregistered
    // device 99 queued nothing.
    EXPECT_EQ(man->pendingDevices(), 1);

    // A different key produces a different keystream, so restarting the iterator at 0 repeats
    // nothing. This is the one case in the test where a lower iterator is accepted.
    write.no_key = false;
    write.key.fill(0x42);
    write.crypto_iter_dl = 0;
    man->update_device_external(write);
    EXPECT_FALSE(d.model().key_ctx_ready) << "a new key drops the old contexts";
    EXPECT_EQ(d.model().crypto_iter_dl, 0u) << "a new key starts its own chain";
}

TEST_F(ApiOps, DownlinkIteratorNeverMovesBackUnderOneKey)
{
    // A late mode report: the device's own iterator report comes back through the duplicate
    // test after later downlinks moved the live iterator on.
    auto lateModeReport = [this](quint16 reportedHigh) {
        // The last two payload bytes are the upper part of the device's iterator, high byte first:
        // 0x0060 is sent as 00 60.
        ultr u = uplink(2, 7, 0x80, QByteArray::fromHex("0A2A150A1008") + QByteArray(1, char(reportedHigh >> 8))
                                        + QByteArray(1, char(reportedHigh & 0xFF)));
        man->message_uniq(u, true);
    };
    auto externalWrite = [this](quint32 written) {
        vantri_dev_model write = device(2);
        write.crypto_iter_dl = written;
        man->update_device_external(write);
    };
    // Iterators have 20 bits. 0x100010 looks larger than 0x500 but masks to 0x10, so comparing
    // before masking would move the iterator back. A mode report moves the iterator to the start
    // of the block after the reported one: (0x60 + 1) * 0x100 = 0x6100 is taken, while 0x10 gives
    // 0x1100, which is below 0x5000 and ignored.
    struct Row {
        const char* name;
        quint32 live;
        std::function<void()> change;
        quint32 expected;
    } rows[] = {
        {"write beyond 20 bits is masked before the comparison", 0x500, [&] { externalWrite(0x100010); }, 0x500},
        {"larger write moves it on", 0x500, [&] { externalWrite(0x600); }, 0x600},
        {"larger write beyond 20 bits keeps its 20 bits", 0x500, [&] { externalWrite(0x100600); }, 0x600},
        {"late mode report of an older block", 0x5000, [&] { lateModeReport(0x0010); }, 0x5000},
        {"mode report of a newer block", 0x5000, [&] { lateModeReport(0x0060); }, 0x6100},
    };
    for (const Row& r : rows) {
        // Builds a new engine for the row. The lambdas look up man when they run, so they act on
        // this engine and not on the one before it.
        SetUp();
        dev(2).mutable_model().crypto_iter_dl = r.live;
        r.change();
        EXPECT_EQ(dev(2).model().crypto_iter_dl, r.expected) << r.name;
    }
}

TEST_F(ApiOps, OutsideParametersCreateAndCopySelectedFields)
{
    dev_params_t in;
    vantri_dev_model m = device(4);
    m.vantri_ver = 4;
    m.hw_type = "HWX";
    m.prot_model.dl_phy = static_cast<vantri_phy_channel_t>(0);
    m.prot_model.dl_mode = vantri_mode_t::CRX;
    m.no_key = true;
    // The key is set on the live device after m was built, so m does not contain it. Byte 0x33 can
    // survive only if the update leaves the key alone.
    dev(4).mutable_model().key.fill(0x33);
    dev(4).mutable_model().no_key = false;
    dev(4).protocol().mutable_model()->dl_phy = DL_PSK_500;
    in.insert(4, m);
    vantri_dev_model other = device(5);  // another instance's shard
    other.no_key = false;
    other.key.fill(0x55);
    in.insert(5, other);
    // One call does both jobs: it updates device 4, which is held, and creates device 5, although
    // that id belongs to another instance. update_device_external, by contrast, ignores ids it
    // does not hold.
    man->update_devices_external(in);
    EXPECT_EQ(dev(4).model().hw_type, QString("HWX"));
    EXPECT_EQ(dev(4).protocol().model()->dl_phy, DL_PSK_500) << "phy 0 keeps the device's";
    EXPECT_EQ(dev(4).protocol().model()->dl_mode, vantri_mode_t::CRX);
    EXPECT_TRUE(dev(4).model().no_key);
    EXPECT_EQ(dev(4).model().key[0], 0x33) << "no_key keeps the key";
    ASSERT_TRUE(man->findDevice(5));
    EXPECT_EQ(dev(5).model().key[0], 0x55);
    // Both devices go to storage in a single map, not one save per device.
    ASSERT_EQ(rec.saved_or_created.size(), 1u);
    EXPECT_EQ(rec.saved_or_created[0].keys(), (QList<quint32>{4, 5}));
    // A created device must have its signals connected as well. Sending a heartbeat from it and
    // finding it in the recorder proves the connection.
    hb_model hb;
    hb.modem_id = 5;
    dev(5).emit_dev_hb_out(hb);
    EXPECT_EQ(rec.dev_hbs.size(), 1u) << "wired like a stored device";

    man->update_devices_external({});
    EXPECT_EQ(rec.saved_or_created.size(), 2u) << "an empty map still saves (nothing)";
}

TEST_F(ApiOps, DeviceIdsByKeyProtocolAndHardware)
{
    struct Row {
        const char* name;
        QList<int> ids;
        QString key, protocol, hw;
        bool all;
        // The filters narrow each other, and an empty id list or text means no filter. The key is
        // the exception: an empty key selects nothing unless the caller sets all. Id 99 is dropped
        // because no such device is held.
        QList<int> expected;
    } rows[] = {
        {"user key", {}, "user", "", "", false, {2, 6}},
        {"administrator", {}, "admin-key", "", "", false, {2, 4, 6}},
        {"empty key selects nothing", {}, "", "", "", false, {}},
        {"internal caller asks for all", {}, "", "", "", true, {2, 4, 6}},
        {"id filter", {4, 6, 99}, "admin-key", "", "", false, {4, 6}},
        {"protocol", {}, "admin-key", "GAS", "", false, {4, 6}},
        {"protocol and hardware", {}, "admin-key", "GAS", "HW1", false, {4}},
        {"unknown key", {}, "nobody", "", "", false, {}},
    };
    for (const Row& r : rows) {
        QList<int> got = man->getAllDevicesIds(r.ids, r.key, r.protocol, r.hw, r.all);
        // Sorted so that the comparison does not depend on the order in which the manager returns
        // the ids.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.expected) << r.name;
    }
}

TEST_F(ApiOps, ActiveModemCounters)
{
    // Sets both the detection and the save time into the past and hands the uplink straight to the
    // device.
    auto heard = [&](quint32 id, qint64 agoS) {
        ultr u = uplink(id, 7);
        u.get_mutable_model().time_detected = now().addSecs(-agoS);
        u.get_mutable_model().time_saved = now().addSecs(-agoS);
        dev(id).judgeUplink(u);
    };
    heard(2, 3599);
    heard(4, 3601);
    man->count_active_modems();
    // The first number counts devices heard within the last hour, the second those within a longer
    // window. 3599 seconds falls inside the hour and 3601 outside, so device 4 appears only in the
    // second. Device 6 was never heard and appears in neither.
    EXPECT_EQ(man->getActiveModemsStat(), qMakePair(1u, 2u));
    man->setTimeSyncLocked(true);
    EXPECT_TRUE(man->isTimeSyncLocked());
    EXPECT_TRUE(dev(2).isTimeSincLocked());
}

// Until the engine hears a device, the last uplink storage holds for it counts, so a restart
// does not make the devices heard lately look silent; once heard, the engine's own time counts.
TEST_F(ApiOps, ActiveModemCountersStartFromTheStoredLastUplinks)
{
    // 600 seconds ago counts in both windows, 7200 only in the longer one, and two days in
    // neither. The epoch and an invalid time must both read as never heard. Together that gives 1
    // and 2.
    const struct {
        const char* name;
        quint32 id;
        QDateTime stored; // the last uplink the device was loaded with
    } loaded[] = {
        {"heard 10 minutes ago", 2, now().addSecs(-600)},
        {"heard two hours ago", 4, now().addSecs(-7200)},
        {"heard two days ago", 6, now().addSecs(-172800)},
        {"never heard (stored NULL)", 8, QDateTime::fromSecsSinceEpoch(0, Qt::UTC)},
        {"no time", 10, QDateTime()},
    };
    EngineConfig c;
    c.stations = {station(7)};
    for (const auto& d : loaded) {
        vantri_dev_model m = device(d.id);
        m.ul_lasttime = d.stored;
        c.devices.push_back(m);
    }
    // Replaces the engine that SetUp() built, because stored times are taken over when the devices
    // are loaded. Building also runs a first count, so the next check needs no call to
    // count_active_modems().
    build(c);
    EXPECT_EQ(man->getActiveModemsStat(), qMakePair(1u, 2u)) << "counted at the start";
    man->count_active_modems();
    EXPECT_EQ(man->getActiveModemsStat(), qMakePair(1u, 2u)) << "and at the next count";

    ultr u = uplink(6, 7);
    u.get_mutable_model().time_detected = now();
    u.get_mutable_model().time_saved = now();
    dev(6).judgeUplink(u);
    man->count_active_modems();
    // The fresh uplink replaces the two-day-old stored time of device 6, which now enters both
    // windows: 1 + 1 and 2 + 1.
    EXPECT_EQ(man->getActiveModemsStat(), qMakePair(2u, 3u)) << "heard by the engine now";
}

TEST_F(ApiOps, SnapshotsAndTheirAnswers)
{
    dev_params_t got;
    QObject::connect(man.get(), &VantriMan::devices_asinc, [&](dev_params_t m) { got = m; });
    // The answer arrives through the signal before the call returns, so it can be checked on the
    // next line. Id 1 is not held and is missing from the map.
    man->get_devices_asinc({1, 2});
    EXPECT_EQ(got.keys(), (QList<quint32>{2}));
    man->get_alldevices_asinc();
    EXPECT_EQ(got.size(), 3);
    int prots = 0;
    QObject::connect(man.get(), &VantriMan::prot_asinc, [&](vantri_prot_state) { ++prots; });
    // An unknown id sends no answer at all, which is why two requests give one signal. A caller
    // waiting for the signal must allow for that. fetchProtState() reports the same case with an
    // empty optional.
    man->get_prot_state_asinc(99);
    man->get_prot_state_asinc(2);
    EXPECT_EQ(prots, 1);
    bs_params_t stations;
    QObject::connect(man.get(), &VantriMan::stations_asinc, [&](bs_params_t m) { stations = m; });
    man->get_allstations_asinc();
    EXPECT_EQ(stations.keys(), (QList<quint32>{7}));

    // The fetch functions return their result directly instead of through a signal. Unknown ids
    // are left out in the same way.
    EXPECT_EQ(man->fetchDevices({2, 99}).keys(), (QList<quint32>{2}));
    EXPECT_TRUE(man->fetchProtState(2).has_value());
    EXPECT_FALSE(man->fetchProtState(99).has_value());
    EXPECT_EQ(man->fetchAllStations().size(), 1);
    EXPECT_FALSE(man->getDeviceModel(99).has_value());
    EXPECT_EQ(man->getDeviceModel(2)->protocol, QString("WATER"));
    man->markBsDataClearPending(2);
    EXPECT_TRUE(dev(2).model().bs_data_clear_pending);
    EXPECT_FALSE(man->isDeviceNotInDb(2));
}

TEST_F(ApiOps, StationDataClear)
{
    dev(2).mutable_model().bs_data[7].aver_rssi = -90.0f;
    dev(4).mutable_model().bs_data[7].aver_rssi = -95.0f;

    // The clear has two steps. This call marks the devices and returns the ids it holds, and the
    // data is erased later from the event loop. In between, visible_bs_data() hides the stations
    // that are still in the model.
    EXPECT_EQ(man->clearBsData({2, 99, 4}), (QList<quint32>{2, 4})) << "ids the engine does not hold are passed by";
    EXPECT_TRUE(dev(2).model().bs_data_clear_pending);
    EXPECT_TRUE(man->getDeviceModel(2)->visible_bs_data().isEmpty()) << "readers see no stations at once";
    EXPECT_EQ(dev(2).model().bs_data.size(), 1) << "the clear itself runs later";

    // Runs the queued clears. Each one empties the station data and resets the pending flag, so
    // new station data becomes visible again.
    QCoreApplication::processEvents();
    for (quint32 id : {2u, 4u}) {
        EXPECT_TRUE(dev(id).model().bs_data.isEmpty()) << id;
        EXPECT_FALSE(dev(id).model().bs_data_clear_pending) << id;
    }
    EXPECT_EQ(man->pendingDevices(), 2) << "both cleared devices are queued for saving";
}

TEST_F(ApiOps, StationDataClearFromAnotherThread)
{
    dev(6).mutable_model().bs_data[7].aver_rssi = -90.0f;
    QList<quint32> held;
    // Tells the main thread when the worker has finished, so it must be atomic. held needs no
    // protection, because it is read only after join().
    std::atomic<bool> done{false};
    std::thread pool([&] {
        held = man->clearBsData({6});
        done = true;
    });
    // The main thread keeps handling events while the worker's call is open. Joining straight away
    // would stop the event loop, and work the call passes to this thread could not run.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    pool.join();
    // A clear may still be queued when the worker ends, so the events are run once more before the
    // checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(held, (QList<quint32>{6}));
    EXPECT_TRUE(dev(6).model().bs_data.isEmpty());
    EXPECT_FALSE(dev(6).model().bs_data_clear_pending);
}
