// The mark up to which the station link may acknowledge: it passes a delivery only once
// everything the delivery caused is in a flushed batch (or was dropped), never while one of
// its uplinks waits in the queue or for a duplicate test, and it always follows the batches.
#include "radio_support.h"

using namespace radiotest;

namespace {

// Checks when the engine tells the station link that deliveries may be acknowledged. An uplink
// enters with its delivery's sequence number, its rows and device state gather in batches, the
// batches leave through db_save_set, and db_confirm_stored then states the mark. The fixture
// writes both signals into one event list, which makes their order testable. The mark moves when
// the link asks for a flush, when the message batch is old enough or at an orderly stop, and it
// halts before the first delivery that still waits for an answer from storage.
class StoredMarkTest : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7), station(8)};
        // Devices 1 and 3 are known from the start. An uplink from another number, such as 2 or 5
        // below, makes the engine ask storage about the device and hold the uplink until the
        // answer.
        c.devices = {device(1), device(3)};
        build(c);
        // One event per set handed to storage (one transaction), naming its parts in the
        // order storage writes them.
        QObject::connect(man.get(), &VantriMan::db_save_set, [this](SaveSet s) {
            // A set with two messages and a device state reads "set messages:2 devices".
            std::string parts;
            if (!s.messages.isEmpty())
                parts += " messages:" + std::to_string(s.messages.size());
            if (!s.station_statuses.isEmpty())
                parts += " stations";
            if (!s.devices.isEmpty())
                parts += " devices";
            events.push_back("set" + parts);
        });
        QObject::connect(man.get(), &VantriMan::db_confirm_stored, [this](quint64 m) {
            marks.push_back(m);
            events.push_back("mark:" + std::to_string(m));
        });
    }
    // One station-link delivery carrying one uplink: the uplink carries the delivery, and the
    // delivery's end follows it.
    void deliver(quint64 seq, ultr u, bool redelivered = false)
    {
        u.delivery = StationDelivery{seq, redelivered};
        man->handle_ultr(u);
        man->close_station_delivery(seq);
    }
    void deliverNothing(quint64 seq) { man->close_station_delivery(seq); }
    // 0 means that no mark has been stated; the tests number their deliveries from 1, so it never
    // stands for a real one.
    quint64 lastMark() const { return marks.empty() ? 0 : marks.back(); }
    // Radio packets handed to storage (their application messages come on top).
    int storedRows() const
    {
        // Type 1 is the packet's own row and type 2 the copy heard by a second station. Type 3,
        // the application message, is left out, otherwise each stored packet would count twice.
        int n = 0;
        for (const auto& b : rec.saved_ultrs)
            for (const ultr& u : b)
                n += u.get_model().type == EntryType(1) || u.get_model().type == EntryType(2);
        return n;
    }

    std::vector<quint64> marks;
    std::vector<std::string> events;
};

} // namespace

TEST_F(StoredMarkTest, AFillingWindowFlushesEveryBatchThenStatesTheMark)
{
    deliver(1, uplink(1, 7, 0x01));
    deliver(2, uplink(3, 7, 0x02));
    man->handle_bs(station(7));
    // The heartbeat carries no sequence number of its own, so closing delivery 3 after it is what
    // ties it to the mark.
    man->close_station_delivery(3);
    EXPECT_TRUE(marks.empty()) << "no window pressure and not yet 1000 ms";
    ASSERT_FALSE(rec.hb_answers.empty()) << "a heartbeat is answered at once";

    man->flush_for_acknowledgement();
    // One mark covers all three deliveries; there is no separate one for each.
    ASSERT_EQ(marks, std::vector<quint64>({3}));
    EXPECT_EQ(storedRows(), 2);
    ASSERT_FALSE(rec.saved_bs.empty()) << "the heartbeat's station row goes with the mark";
    // Stated any earlier, the mark would let the link acknowledge rows that had not yet been
    // handed to storage.
    EXPECT_EQ(events.back(), "mark:3") << "the mark follows the batches it covers";
    EXPECT_EQ(man->pendingUltrs(), 0);
    EXPECT_EQ(man->pendingBsStatuses(), 0);
}

TEST_F(StoredMarkTest, WithoutPressureTheMarkMovesWithTheMessageBatchAge)
{
    deliver(1, uplink(1, 7, 0x01));
    tarvex::Clock::advanceMs(1000);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_TRUE(marks.empty()) << "1000 ms is not more than 1000 ms";
    // The age limit is exclusive: a batch of 1000 ms stays and one of 1001 ms goes.
    tarvex::Clock::advanceMs(1);
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    EXPECT_EQ(marks, std::vector<quint64>({1}));
    EXPECT_EQ(storedRows(), 1);
}

TEST_F(StoredMarkTest, UplinksHeldForTheirDeviceKeepTheMarkBack)
{
    deliver(1, uplink(1, 7, 0x01));
    deliver(2, uplink(2, 7, 0x01)); // a device storage is asked about
    deliver(3, uplink(3, 7, 0x01));
    ASSERT_EQ(rec.questions.size(), 1u);
    man->flush_for_acknowledgement();
    // The mark stands for an unbroken run of deliveries. Delivery 3 is ready, but a mark of 3
    // would also acknowledge delivery 2, whose uplink still waits in the queue.
    EXPECT_EQ(marks, std::vector<quint64>({1}));
    EXPECT_EQ(man->ulQueueSize(), 1);

    deliver(4, uplink(1, 7, 0x02));
    // The flag false means that storage knows the device; true, as used further down, means that
    // it does not.
    man->db_all_device_params_updated(device(2), false, dlapp_model());
    QMetaObject::invokeMethod(man.get(), "processAllUplinks"); // the next pass of the queue
    EXPECT_EQ(lastMark(), 1u) << "no pressure since the last mark, and not yet 1000 ms";
    man->flush_for_acknowledgement(); // the station link's window is still more than half full
    // The mark jumps from 1 to 4, because 3 and 4 were waiting only for 2.
    EXPECT_EQ(lastMark(), 4u);
    EXPECT_EQ(storedRows(), 4);
}

TEST_F(StoredMarkTest, UplinksWaitingOnASlowStorageAnswerAreKeptAndAskedForAgain)
{
    deliver(1, uplink(2, 7, 0x01)); // a device storage is asked about
    ASSERT_EQ(rec.questions.size(), 1u);
    for (int minute = 1; minute <= 3; ++minute) {
        // 61 s is just over the minute after which the question is repeated, so each round adds
        // exactly one question.
        tarvex::Clock::advanceMs(61000);
        QMetaObject::invokeMethod(man.get(), "processAllUplinks");
        EXPECT_EQ(rec.questions.size(), 1u + minute) << "asked again after each unanswered minute";
        EXPECT_EQ(man->ulQueueSize(), 1) << "held, not dropped, after " << minute << " minutes";
        man->flush_for_acknowledgement();
        EXPECT_EQ(lastMark(), 0u) << "the held uplink keeps its delivery unacknowledged";
    }

    // A single answer is enough to free the uplink, however often the question was asked.
    man->db_all_device_params_updated(device(2), false, dlapp_model());
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    man->flush_for_acknowledgement();
    EXPECT_EQ(lastMark(), 1u);
    EXPECT_EQ(storedRows(), 1);
}

TEST_F(StoredMarkTest, DroppedDeliveriesAreCoveredAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(quint64)> deliverIt;
    };
    const Case cases[] = {
        {"a body that decoded to nothing", [&](quint64 s) { deliverNothing(s); }},
        {"a packet of the old generation", [&](quint64 s) {
             ultr u = uplink(0x00123456, 7);
             // Generation 0 marks the packet as one the engine drops without storing it.
             u.get_mutable_model().generation = 0;
             deliver(s, u);
         }},
        {"a device storage does not know", [&](quint64 s) {
             deliver(s, uplink(5, 7));
             // The uplink is held until this answer and dropped with it. Before that the mark
             // could not have passed its delivery.
             man->db_all_device_params_updated(device(5), true, dlapp_model());
         }},
    };
    // The cases share one engine, so the numbers run on: each case must lift the mark by exactly
    // one.
    quint64 seq = 0;
    for (const Case& c : cases) {
        c.deliverIt(++seq);
        man->flush_for_acknowledgement();
        EXPECT_EQ(lastMark(), seq) << c.name;
    }
    EXPECT_EQ(storedRows(), 0);
}

TEST_F(StoredMarkTest, CopiesOfOnePacketHeardByTwoStationsAreCoveredTogether)
{
    const ultr first = uplink(1, 7, 0x03);
    // The same device, header and payload as the first, heard by station 8.
    const ultr copy = uplink(1, 8, 0x03);
    deliver(1, first);
    deliver(2, copy);
    man->flush_for_acknowledgement();
    EXPECT_EQ(marks, std::vector<quint64>({2}));
    // Both rows leave in one batch, which is why a single mark of 2 can cover them.
    ASSERT_EQ(rec.saved_ultrs.size(), 1u);
    QList<EntryType> packets;
    for (const ultr& u : rec.saved_ultrs[0])
        if (u.get_model().type != EntryType(3))
            packets << u.get_model().type;
    EXPECT_EQ(packets, QList<EntryType>({EntryType(1), EntryType(2)})) << "the second station's copy";
}

TEST_F(StoredMarkTest, ARedeliveredUplinkWaitsForTheDuplicateTestAndIsStoredOnlyWhenNew)
{
    struct Case {
        const char* name;
        bool stored_already;
        int rows;
    };
    const Case cases[] = {{"already stored", true, 0}, {"not stored yet", false, 1}};
    quint64 seq = 0;
    // Each case takes a new header, so the second uplink is a packet of its own and not a repeat
    // of the first.
    quint8 header = 0x01;
    for (const Case& c : cases) {
        // Cleared for each case, because storedRows and the index 0 below look at everything
        // recorded so far.
        rec.saved_ultrs.clear();
        rec.uniq_tests.clear();
        deliver(++seq, uplink(1, 7, header++), true);
        ASSERT_EQ(rec.uniq_tests.size(), 1u) << c.name;
        EXPECT_TRUE(rec.uniq_tests[0].delivery.redelivered);
        EXPECT_EQ(rec.uniq_tests[0].delivery.sequence, seq);
        EXPECT_EQ(rec.uniq_tests[0].get_model().type, EntryType::UL_Uniq) << "asked as the packet's own row";
        man->flush_for_acknowledgement();
        EXPECT_EQ(lastMark(), seq - 1) << c.name << ": the question holds the mark";

        // The second argument says whether the packet is new. One that is already stored adds no
        // row, yet its delivery is finished and the mark moves on.
        man->message_uniq(rec.uniq_tests[0], !c.stored_already);
        man->flush_for_acknowledgement();
        EXPECT_EQ(lastMark(), seq) << c.name;
        EXPECT_EQ(storedRows(), c.rows) << c.name;
    }
}

TEST_F(StoredMarkTest, ARedeliveredUplinkIsAskedAboutOnlyAfterWhatCameBeforeItLeftForStorage)
{
    deliver(1, uplink(3, 7, 0x01));
    ASSERT_GT(man->pendingUltrs(), 0);
    deliver(2, uplink(1, 7, 0x02), true);
    // No flush was asked for here; the redelivered uplink itself pushed the batch out. Storage can
    // only compare with rows it has been handed, so a question sent ahead of them could call a
    // packet new while its first copy still sat in the batch.
    EXPECT_EQ(man->pendingUltrs(), 0);
    EXPECT_EQ(storedRows(), 1);
    ASSERT_EQ(rec.uniq_tests.size(), 1u);
}

TEST_F(StoredMarkTest, CopiesOfOnePacketRedeliveredFromTwoStationsAreStoredAsOnePacketAndItsCopy)
{
    // Both were handed over before a crash and neither reached storage: storage finds both new,
    // and the device then tells the copy from the packet.
    deliver(1, uplink(1, 7, 0x03), true);
    deliver(2, uplink(1, 8, 0x03), true);
    ASSERT_EQ(rec.uniq_tests.size(), 2u);
    man->message_uniq(rec.uniq_tests[0], true);
    man->message_uniq(rec.uniq_tests[1], true);
    man->flush_for_acknowledgement();
    EXPECT_EQ(lastMark(), 2u);
    QList<EntryType> packets;
    for (const auto& b : rec.saved_ultrs)
        for (const ultr& u : b)
            if (u.get_model().type != EntryType(3))
                packets << u.get_model().type;
    EXPECT_EQ(packets, QList<EntryType>({EntryType::UL_Uniq, EntryType(2)}));
}

TEST_F(StoredMarkTest, AStaleUplinksDuplicateTestHoldsTheMarkToo)
{
    deliver(1, uplink(1, 7, 0x01));
    ultr stale = uplink(1, 7, 0x02);
    // An hour of age is enough for a duplicate test, even though the delivery is not flagged as
    // redelivered.
    stale.get_mutable_model().time_detected = now().addSecs(-3600);
    deliver(2, stale);
    ASSERT_EQ(rec.uniq_tests.size(), 1u);
    man->flush_for_acknowledgement();
    EXPECT_EQ(marks, std::vector<quint64>({1}));
    man->message_uniq(rec.uniq_tests[0], true);
    man->flush_for_acknowledgement();
    EXPECT_EQ(lastMark(), 2u);
}

TEST_F(StoredMarkTest, TheOrderlyStopStatesWhatItsLastBatchesCover)
{
    deliver(1, uplink(1, 7, 0x01));
    deliver(2, uplink(2, 7, 0x01)); // held for its device
    man->flush_all_batches();
    // Stopping does not force the mark past delivery 2: its uplink was never stored, so it must
    // stay unacknowledged.
    EXPECT_EQ(marks, std::vector<quint64>({1}));
    EXPECT_EQ(storedRows(), 1);
}

TEST_F(StoredMarkTest, ADeviceStateNeverReachesStorageWithoutTheMessagesThatMadeIt)
{
    deliver(1, uplink(1, 7, 0x01));
    ASSERT_EQ(man->pendingDevices(), 1);
    tarvex::Clock::advanceMs(2001); // the device batch is old; the mark is not asked for
    man->check_if_need_to_save_smth();
    ASSERT_EQ(man->pendingDevices(), 0);
    EXPECT_EQ(man->pendingUltrs(), 0);
    // A mark would be an event of its own, so a count of one also shows that this save stated
    // none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "set messages:2 devices") << "one transaction, the messages written first";
}

TEST_F(StoredMarkTest, AnUplinksRowsAndItsDevicesStateLeaveInOneBatch)
{
    // Its application message is made before its packet row is queued; a flush in between
    // would let a crash store the one without the other, and the redelivered uplink, asked
    // about by its packet row, would store the application message twice.
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"the device batch is old when the uplink saves its device", [] { tarvex::Clock::advanceMs(2001); }},
        {"the message batch is all but full", [this] {
             // The filler goes straight into the batch without passing through a delivery. It
             // comes from station 8, which lets the count below leave it out.
             for (int i = 0; man->pendingUltrs() < SaveBatches::kMessageLimit; ++i)
                 man->queue_ultr_for_save(uplink(3, 8, 0x01, QByteArray(8, char(i))));
         }},
    };
    quint8 header = 0x01;
    for (const Case& c : cases) {
        man->flush_all_batches();
        rec.sets.clear();
        // The first uplink puts device 1 into its batch, so there is something that can grow old
        // before the second one arrives.
        deliver(header, uplink(1, 7, header));
        c.before();
        deliver(header + 1, uplink(1, 7, quint8(header + 1)));
        // The header serves as sequence number too, and each case uses two: 1 and 2, then 3 and 4.
        header += 2;
        man->flush_all_batches();
        for (const SaveSet& set : rec.sets) {
            int packets = 0, messages = 0;
            for (const ultr& u : set.messages) {
                if (u.get_model().station_id == 8)
                    continue; // the filler
                packets += u.get_model().type == EntryType(1) || u.get_model().type == EntryType(2);
                messages += u.get_model().type == EntryType(3);
            }
            // Compared set by set, because totals over all sets would still agree if a packet and
            // its application message had been split between two of them.
            EXPECT_EQ(packets, messages) << c.name;
            // A set that holds only filler has no packet of device 1 and needs no state for it.
            if (packets > 0) {
                EXPECT_TRUE(set.devices.contains(1)) << c.name << ": the device's state goes in the same set";
            }
        }
    }
}
