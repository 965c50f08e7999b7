// Registry and sharding, the uplink queue with its storage questions and back-pressure,
// and the duplicate-test hand-off.
#include "radio_support.h"

#include "exceptions.h"

#include <functional>

using namespace radiotest;

// The ids fit a split by remainder: 4 and 7 leave 1 when divided by 3 and belong to instance 1,
// while 3 leaves 0 and 5 leaves 2. Stations are not split, so both stay. A stored downlink goes
// with its device: the one for 3 is dropped, and modem 4 is listed once per downlink, hence twice.
TEST_F(RadioTest, ShardKeepsOnlyThisInstancesDevicesAndTheirStoredDownlinks)
{
    EngineConfig c;
    c.instances = 3;
    c.instance = 1;
    c.stations = {station(7), station(8)};
    c.devices = {device(3), device(4), device(7)};
    dlapp_model dl3, dl4a, dl4b;
    dl3.modem_id = 3;
    dl4a.modem_id = 4;
    dl4b.modem_id = 4;
    c.downlinks = {dl3, dl4a, dl4b};
    build(c);
    EXPECT_EQ(man->numOfDevices(), 2u);
    EXPECT_TRUE(man->findDevice(4));
    EXPECT_TRUE(man->findDevice(7));
    EXPECT_FALSE(man->findDevice(3));
    EXPECT_EQ(man->numOfStations(), 2u);
    EXPECT_EQ(man->modemsWithStoredDls(), (QList<quint32>{4, 4}));
    EXPECT_EQ(dev(4).dlQueue().size(), 2);
    EXPECT_TRUE(rec.statuses.empty()) << "nothing is sent during construction";

    // Unknown ids: null and no change.
    EXPECT_FALSE(man->getDevice(99));
    // Looking up an unknown id must not register it, which the unchanged device count confirms for
    // devices.
    EXPECT_FALSE(man->getBS(99));
    EXPECT_EQ(man->numOfDevices(), 2u);

    // Uplinks of other instances leave no trace.
    man->handle_ultr(uplink(5, 7));
    EXPECT_FALSE(man->findDevice(5));
    EXPECT_TRUE(rec.questions.empty());
}

// The three ids leave different remainders by 3, so keeping them all shows that the default of one
// instance turns the split off.
TEST_F(RadioTest, SingleInstanceRegistersEveryDevice)
{
    EngineConfig c;
    c.devices = {device(3), device(4), device(7)};
    build(c);
    EXPECT_EQ(man->numOfDevices(), 3u);
}

// One uplink and one parameter update are still waiting in their batches when the stop comes. The
// exception ends the application, so both must have reached storage before it is thrown; anything
// flushed later would be lost.
TEST_F(RadioTest, StopThrowsAfterFlushingEveryBatch)
{
    EngineConfig c;
    c.stations = {station(7)};
    c.devices = {device(1)};
    build(c);
    man->queue_ultr_for_save(uplink(1, 7));
    man->update_all_device_params(device(1));
    EXPECT_THROW(man->stop_app(), stop_application);
    EXPECT_EQ(rec.saved_ultrs.size(), 1u);
    EXPECT_EQ(rec.saved_devices.size(), 1u);
}

// Starts the engine with stations but no devices, so the first accepted uplink of an id registers
// a device and asks storage about it. The test plays storage: answer() with missing false confirms
// the device, with missing true says that storage does not hold it.
class UplinkQueue : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7), station(8)};
        build(c);
    }
    void answer(quint32 id, bool missing)
    {
        man->db_all_device_params_updated(device(id), missing, dlapp_model());
    }
};

// The first uplink raises the question and the next two join the queue without raising another,
// even when a different station heard them. The answer merely ends the wait; processAllUplinks
// does the work. The order 1, 2, 3 has to survive the wait, since the iterators are compared as a
// list.
TEST_F(UplinkQueue, NewModemAsksStorageOnceAndItsUplinksWaitInOrder)
{
    man->handle_ultr(uplink(0x1234, 7, 0x01));
    man->handle_ultr(uplink(0x1234, 7, 0x02));
    man->handle_ultr(uplink(0x1234, 8, 0x03));
    ASSERT_EQ(rec.questions.size(), 1u);
    EXPECT_EQ(rec.questions[0].first, 0x1234u);
    EXPECT_EQ(man->ulQueueSize(), 3);
    EXPECT_TRUE(dev(0x1234).waitingForStorage());

    answer(0x1234, false);
    EXPECT_EQ(man->ulQueueSize(), 3) << "worked by the next pass";
    tarvex::Clock::advanceMs(1001);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_EQ(man->ulQueueSize(), 0);
    ASSERT_EQ(rec.saved_ultrs.size(), 1u);
    const QList<ultr>& saved = rec.saved_ultrs[0];
    // At least three, because the batch may also hold entries of other types. The loop below picks
    // out types 1 and 2, the ones an accepted uplink is stored with.
    ASSERT_GE(saved.size(), 3);
    QList<quint32> iters;
    for (const ultr& u : saved)
        if (u.get_model().type == EntryType(1) || u.get_model().type == EntryType(2))
            iters.append(u.get_model().iterator);
    EXPECT_EQ(iters, (QList<quint32>{1, 2, 3}));
}

// After a negative answer the id stays quiet for 60 s, so a device that storage does not hold
// cannot cause a question with each uplink. The limit is exclusive: nothing is asked at 60000 ms,
// but at 61000 ms the next uplink asks again. That uplink is not held, so the device is heard
// again only with an uplink sent after a positive answer.
TEST_F(UplinkQueue, UnknownToStorageDropsUplinksAndAsksAgainAfterSixtySeconds)
{
    man->handle_ultr(uplink(0x77, 7, 1));
    man->handle_ultr(uplink(0x77, 7, 2));
    answer(0x77, true);
    EXPECT_EQ(man->ulQueueSize(), 0) << "held uplinks removed";
    tarvex::Clock::advanceMs(60000);
    man->handle_ultr(uplink(0x77, 7, 3));
    EXPECT_EQ(rec.questions.size(), 1u) << "60 s is not more than 60 s";
    EXPECT_EQ(man->ulQueueSize(), 0);
    tarvex::Clock::advanceMs(1000);
    man->handle_ultr(uplink(0x77, 7, 4));
    EXPECT_EQ(rec.questions.size(), 2u);
    EXPECT_EQ(man->ulQueueSize(), 0) << "the asking uplink is itself dropped";
}

// Without a repeated question, one lost answer would leave the device waiting for good and its
// uplinks stuck in the queue. Here the pass over the queue asks again after more than 60 s, and
// unlike after a negative answer the held uplink is kept and worked once storage replies.
TEST_F(UplinkQueue, LostStorageAnswerIsAskedAgainWhileHeldUplinksWait)
{
    man->handle_ultr(uplink(0x99, 7, 1));
    ASSERT_EQ(rec.questions.size(), 1u);
    tarvex::Clock::advanceMs(60000);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_EQ(rec.questions.size(), 1u) << "60 s is not more than 60 s";
    tarvex::Clock::advanceMs(1000);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_EQ(rec.questions.size(), 2u);
    EXPECT_EQ(man->ulQueueSize(), 1) << "asked again, uplink kept";
    answer(0x99, false);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_EQ(man->ulQueueSize(), 0);
}

// With no answer from storage nothing leaves the queue, so it grows to 10001 entries and the full
// signal is raised. One more uplink must not raise it again. After the answer a single pass
// empties the queue and signals ready, and a pass over the empty queue stays silent.
TEST_F(UplinkQueue, BackPressureRaisedOnceAndReleasedOnce)
{
    man->handle_ultr(uplink(0x500, 7, 1));
    for (int i = 0; i < 10000; ++i)
        man->handle_ultr(uplink(0x500, 7, quint8(i & 0x1F)));
    EXPECT_EQ(man->ulQueueSize(), 10001);
    EXPECT_EQ(rec.full, 1);
    man->handle_ultr(uplink(0x500, 7, 1));
    EXPECT_EQ(rec.full, 1);
    EXPECT_TRUE(man->ulQueueFull());
    answer(0x500, false);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_EQ(man->ulQueueSize(), 0);
    EXPECT_EQ(rec.ready, 1);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_EQ(rec.ready, 1);
}

// For generation 0 only ids from 0x6F0000 to 0x6F7000 and from 0x6FA000 to 0x6FD000 are let in,
// bounds included. Each row uses a new id, and a refused uplink registers no device, so finding
// the device afterwards tells whether the uplink passed.
TEST_F(UplinkQueue, LegacyFilterAndAutocorrection)
{
    struct Row {
        const char* name;
        quint32 modem;
        quint32 iterator;
        QByteArray payload;
        bool queued;
    } rows[] = {
        {"lower bound of the first range", 0x6F0000, 1, QByteArray(8, '\1'), true},
        {"upper bound of the first range", 0x6F7000, 1, QByteArray(8, '\1'), true},
        {"between the ranges", 0x6F7001, 1, QByteArray(8, '\1'), false},
        {"just below the second range", 0x6F9FFF, 1, QByteArray(8, '\1'), false},
        {"lower bound of the second range", 0x6FA000, 1, QByteArray(8, '\1'), true},
        {"upper bound of the second range", 0x6FD000, 1, QByteArray(8, '\1'), true},
        {"outside", 0x123, 1, QByteArray(8, '\1'), false},
    };
    for (const Row& r : rows) {
        ultr u = uplink(r.modem, 7, quint8(r.iterator), r.payload);
        u.get_mutable_model().generation = 0;
        man->handle_ultr(u);
        EXPECT_EQ(bool(man->findDevice(r.modem)), r.queued) << r.name;
    }
}

// The first uplink makes the device known, so that the second answer has a device to confirm.
// After that two packets with the same payload arrive, and the iterator alone decides: 0 is
// filtered out, 1 is stored.
TEST_F(UplinkQueue, AutocorrectionPacketsAreFilteredAndOthersDeciphered)
{
    answer(0x6F0001, false);  // no device yet: ignored
    man->handle_ultr([] {
        ultr u = uplink(0x6F0001, 7, 0, QByteArray(8, '\0'));
        u.get_mutable_model().generation = 0;
        return u;
    }());
    answer(0x6F0001, false);
    ultr zero = uplink(0x6F0001, 7, 0, QByteArray(8, '\0'));
    zero.get_mutable_model().generation = 0;
    ultr one = uplink(0x6F0001, 7, 1, QByteArray(8, '\0'));
    one.get_mutable_model().generation = 0;
    man->handle_ultr(zero);
    man->handle_ultr(one);
    man->flush_all_batches();
    int accepted = 0;
    for (const auto& b : rec.saved_ultrs)
        for (const ultr& u : b)
            if (u.get_model().type == EntryType(1) || u.get_model().type == EntryType(2))
                ++accepted;
    EXPECT_EQ(accepted, 1) << "only the iterator-1 packet goes on";
}

// An uplink detected 121 s ago is not judged here but handed out for a duplicate test.
// message_uniq brings it back with the verdict, and the same uplink is returned once with each:
// true stores it as type 1, false as type 2.
TEST_F(UplinkQueue, StaleUplinkGoesToTheDuplicateTestAndComesBackJudgedByItsMark)
{
    man->handle_ultr(uplink(0x42, 7, 1));
    answer(0x42, false);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    ultr old = uplink(0x42, 7, 2);
    old.get_mutable_model().time_detected = now().addSecs(-121);
    man->handle_ultr(old);
    ASSERT_EQ(rec.uniq_tests.size(), 1u);
    // A no-key revision-5 packet passes unchanged: a second check would not show; make the
    // device refuse every packet from now on to prove the marked uplink skips the checks.
    dev(0x42).mutable_model().no_key = false;
    dev(0x42).mutable_model().key.fill(0x5A);
    man->message_uniq(rec.uniq_tests[0], true);
    man->message_uniq(rec.uniq_tests[0], false);
    man->flush_all_batches();
    QList<int> kinds;
    for (const auto& b : rec.saved_ultrs)
        for (const ultr& u : b)
            if (u.get_model().iterator == 2 && u.get_model().type != EntryType(3))
                kinds.append(int(u.get_model().type));
    EXPECT_EQ(kinds, (QList<int>{1, 2}));
}

// The delete is announced once with the full list, including 0x999, which was never registered.
// The storage question for 0x43 was still open at that moment, so its answer can arrive after the
// delete and must not bring the device back.
TEST_F(UplinkQueue, DeletedDevicesQueuedUplinksAreDropped)
{
    man->handle_ultr(uplink(0x43, 7, 1));
    EXPECT_EQ(man->ulQueueSize(), 1);
    man->delete_devices({0x43, 0x999});
    EXPECT_EQ(man->ulQueueSize(), 0);
    ASSERT_EQ(rec.deleted_devices.size(), 1u);
    EXPECT_EQ(rec.deleted_devices[0], (dev_list_t{0x43, 0x999}));
    man->db_all_device_params_updated(device(0x43), false, dlapp_model());  // late answer: ignored
    EXPECT_FALSE(man->findDevice(0x43));
}

// A device registered by an uplink does not pass through the construction list, so its signals
// have to be connected when it is created. It is still waiting for storage here and forwards its
// heartbeat all the same.
TEST_F(UplinkQueue, RunTimeDevicesForwardTheirHeartbeats)
{
    man->handle_ultr(uplink(0x44, 7, 1));
    hb_model hb;
    hb.modem_id = 0x44;
    dev(0x44).emit_dev_hb_out(hb);
    ASSERT_EQ(rec.dev_hbs.size(), 1u);
    EXPECT_EQ(rec.dev_hbs[0].second.modem_id, 0x44u);
}

// Replaces the engine from SetUp. Stations 7 and 8 both refuse foreign uplinks, but 7 shares the
// key k1 with device 5 and is therefore allowed. Station 9 keeps its open access and needs no
// shared key. A refused uplink is not queued and leaves no entry for the station in the device.
TEST_F(UplinkQueue, StationWithoutForeignAccessRefusesUplinksOfUnrelatedDevices)
{
    EngineConfig c;
    bs_model s7 = station(7), s8 = station(8), s9 = station(9);
    s7.ul_foreigh_access = 0;
    s8.ul_foreigh_access = 0;
    c.stations = {s7, s8, s9};
    c.devices = {device(5)};
    c.keys_to_devices.insert("k1", qMakePair(client_model::user, QList<quint32>{5}));
    c.keys_to_stations.insert("k1", qMakePair(client_model::user, QList<quint32>{7}));
    build(c);
    EXPECT_TRUE(man->isBSAlowedForUL(7, 5));
    EXPECT_FALSE(man->isBSAlowedForUL(8, 5));
    EXPECT_TRUE(man->isBSAlowedForUL(9, 5));
    EXPECT_FALSE(man->isBSAlowedForUL(10, 5)) << "unregistered station";
    man->handle_ultr(uplink(5, 8, 1));
    EXPECT_EQ(man->ulQueueSize(), 0);
    EXPECT_TRUE(dev(5).model().bs_data.isEmpty());
}

// A device that storage does not hold, because it was deleted or was never stored, is no
// live device: its uplinks are dropped at the entry, nothing answers or announces it, and
// only a storage answer asked for after that can take it up again.
class UnknownToStorage : public RadioTest {
protected:
    // The first two are loaded at the start, while the third becomes known to the engine through
    // its first uplink.
    static constexpr quint32 kDeleted = 0x50, kKept = 0x51, kNeverStored = 0x60;

    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7)};
        c.devices = {device(kDeleted), device(kKept)};
        build(c);
    }
    // Everything the APIs can see of a device.
    bool visible(quint32 id)
    {
        // A true may come from the first look-up alone, but a false means that all six ways of
        // finding the device came back empty.
        return man->findDevice(id) || man->getDevice(id) || man->getAllDevicesMap().contains(id)
            || man->fetchDevices({id}).contains(id) || man->fetchProtState(id).has_value()
            || man->getAllDevicesIds({}, QString(), QString(), QString(), true).contains(int(id));
    }
    // Flushes first, since uplinks still waiting in a batch have not reached the recorder. The
    // count covers every batch since the start of the test, so it never goes down.
    int storedUplinksOf(quint32 id)
    {
        man->flush_all_batches();
        int n = 0;
        for (const QList<ultr>& batch : rec.saved_ultrs)
            for (const ultr& u : batch)
                n += u.get_model().modem_id == id ? 1 : 0;
        return n;
    }
    void answer(quint32 id, bool missing) { man->db_all_device_params_updated(device(id), missing, dlapp_model()); }
};

// The steps build on each other, and the question count is a running total. After 61 s two uplinks
// raise one question, because asking starts the 60 s anew. A positive answer that no question
// preceded changes nothing, whereas the same answer after the second question takes the device up
// again.
TEST_F(UnknownToStorage, DeletedDeviceStaysOutUntilStorageHoldsItAgain)
{
    man->delete_devices({kDeleted});
    struct Step {
        const char* name;
        std::function<void()> act;
        size_t questions;  // asked of storage so far
        bool visible;
        bool stored;       // an uplink of the device was stored
    } steps[] = {
        {"deleted", [] {}, 0, false, false},
        {"its uplink is dropped, no question",
         [this] { man->handle_ultr(uplink(kDeleted, 7, 1)); }, 0, false, false},
        {"an answer asked for before the delete revives nothing",
         [this] { answer(kDeleted, false); }, 0, false, false},
        {"60 s on, the next uplink asks again and is dropped",
         [this] {
             tarvex::Clock::advanceMs(61000);
             man->handle_ultr(uplink(kDeleted, 7, 2));
             man->handle_ultr(uplink(kDeleted, 7, 3));
         },
         1, false, false},
        {"storage still does not hold it", [this] { answer(kDeleted, true); }, 1, false, false},
        {"another 60 s, asked again", [this] {
             tarvex::Clock::advanceMs(61000);
             man->handle_ultr(uplink(kDeleted, 7, 4));
         },
         2, false, false},
        {"stored again meanwhile: taken up", [this] { answer(kDeleted, false); }, 2, true, false},
        {"and its uplinks are taken", [this] { man->handle_ultr(uplink(kDeleted, 7, 5)); }, 2,
         true, true},
    };
    for (Step& s : steps) {
        s.act();
        EXPECT_EQ(rec.questions.size(), s.questions) << s.name;
        EXPECT_EQ(visible(kDeleted), s.visible) << s.name;
        // The two must be exact opposites at each step: an id marked as absent from storage may
        // not be visible through any look-up.
        EXPECT_EQ(man->isDeviceNotInDb(kDeleted), !s.visible) << s.name;
        EXPECT_EQ(man->ulQueueSize(), 0) << s.name;
        EXPECT_EQ(storedUplinksOf(kDeleted) > 0, s.stored) << s.name;
    }
    EXPECT_TRUE(visible(kKept));
    EXPECT_EQ(man->numOfDevices(), 2u);
}

// The negative answer removes the device itself and not just its queued uplink, so the count is
// back at the two devices from SetUp. The next uplink falls within the 60 s and neither registers
// the id nor asks again.
TEST_F(UnknownToStorage, NeverStoredDeviceLeavesTheEngineWithStoragesAnswer)
{
    man->handle_ultr(uplink(kNeverStored, 7, 1));
    ASSERT_EQ(rec.questions.size(), 1u);
    EXPECT_EQ(man->ulQueueSize(), 1) << "waits for storage's answer";
    answer(kNeverStored, true);
    EXPECT_EQ(man->ulQueueSize(), 0);
    EXPECT_FALSE(visible(kNeverStored));
    EXPECT_TRUE(man->isDeviceNotInDb(kNeverStored));
    EXPECT_EQ(man->numOfDevices(), 2u);
    man->handle_ultr(uplink(kNeverStored, 7, 2));
    EXPECT_FALSE(visible(kNeverStored));
    EXPECT_EQ(rec.questions.size(), 1u);
    EXPECT_EQ(storedUplinksOf(kNeverStored), 0) << "its queued uplink was dropped, not stored";
}
