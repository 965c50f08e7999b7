// The downlink task timer: mode gates, pauses, station choice and comments, pacing.
#include "prot_test_support.h"

using namespace prottest;

namespace {

// Builds a request whose ACK flag is 0x40; the low bits are 63 throughout. Station 0 leaves the
// choice to the engine, while another number names the station to use.
dlapp_model request(const QByteArray& payload, bool ack, quint32 station = 0, int priority = 1)
{
    dlapp_model d;
    d.tag_id = "t";
    d.payload = payload;
    d.flags = static_cast<quint8>((ack ? 0x40 : 0) | 63);
    d.station_id = station;
    d.priority = priority;
    return d;
}

} // namespace

class Tasks : public ProtTest {
protected:
    // CRX sends without a recent uplink, which keeps the radio mode out of tests that are not
    // about it. These settings follow the base SetUp(), which would put DRX back. Table tests that
    // call SetUp() per row get this version too.
    void SetUp() override
    {
        ProtTest::SetUp();
        prot->mutable_model()->dl_mode = vantri_mode_t::CRX;
        dev.stations = {FakeDevice::station(7)};
    }
};

TEST_F(Tasks, PauseAfterAnAcknowledgement)
{
    dev.dev_model.vantri_ver = 5;
    prot->mutable_model()->dl_phy = DL_DBPSK_3200_PROT_D;
    receive(A | 1, "0102030405060708");
    // This run sends the acknowledgement, and sending it is what starts the pause.
    ASSERT_TRUE(runTasksOnce());
    ASSERT_EQ(dev.sent.size(), 1u);
    EXPECT_TRUE(prot->waitClear());
    EXPECT_TRUE(prot->clearTimer().isActive());
    EXPECT_EQ(prot->clearTimer().interval(), 13000); // 2000 + 30000, capped

    // A downlink queued now waits: every run only re-arms at 50 ms.
    dev.queue_dlapp(request(bytes("01 02"), false));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(runTasksOnce());
        EXPECT_EQ(prot->tasksTimer().interval(), 50);
    }
    EXPECT_EQ(dev.sent.size(), 1u);
    // No event loop runs in the test, so the handler of the clear timer is called by hand.
    prot->Vantri_Wait_Clear_Handler();
    runTasksOnce();
    EXPECT_EQ(dev.sent.size(), 2u);

    // Any uplink ends the pause as well.
    SetUp();
    dev.dev_model.vantri_ver = 5;
    prot->mutable_model()->dl_phy = DL_DBPSK_3200_PROT_D;
    receive(A | 1, "0102030405060708");
    runTasksOnce();
    EXPECT_TRUE(prot->waitClear());
    // This uplink has no ACK bit, so the pause ends because the device was heard and not because
    // an answer was queued.
    receive(2, "0102030405060709");
    EXPECT_FALSE(prot->waitClear());
    EXPECT_FALSE(prot->clearTimer().isActive());
}

// A DRX device can be reached only for a while after its own uplink. The limit of 20000 ms still
// counts as lately, and one millisecond more does not.
TEST_F(Tasks, DrxDeviceMustHaveBeenHeardLately)
{
    struct Row {
        const char* name;
        qint64 sinceHeard;
        bool sent;
    };
    const Row rows[] = {{"heard 20000 ms ago", 20000, true}, {"heard 20001 ms ago", 20001, false}};
    for (const auto& r : rows) {
        SetUp();
        prot->mutable_model()->dl_mode = vantri_mode_t::DRX;
        receive(3, "0102030405060708");
        dev.queue_dlapp(request(bytes("01 02"), false));
        ASSERT_TRUE(prot->tasksTimer().isActive()) << r.name;
        // The request is queued while the device still counts as heard. Then the clock jumps and
        // the handler is called directly, since the timer's own interval would move the clock too
        // little.
        tarvex::Clock::setFixedMs(kNow + r.sinceHeard);
        prot->Vantri_ProcessTasks();
        EXPECT_EQ(dev.sent.size(), r.sent ? 1u : 0u) << r.name;
        if (!r.sent) {
            EXPECT_FALSE(prot->tasksTimer().isActive()) << r.name; // waits for the next uplink
            // An acknowledgement still goes out to it.
            receive(A | 4, bytes("1102030405060708"), kNow);
            // The uplink is dated kNow, still 20001 ms behind the clock. The single packet sent is
            // therefore the acknowledgement, and the request stays back.
            runTasksOnce();
            ASSERT_EQ(dev.sent.size(), 1u) << r.name;
            // An acknowledgement is recognised by its system flag and a first payload byte of 0.
            EXPECT_EQ(quint8(dev.sent[0].get_model().payload[0]), 0x00) << r.name;
            EXPECT_TRUE(dev.sent[0].get_model().f_system) << r.name;
        }
    }
}

TEST_F(Tasks, NamedStationSkipsTheChoice)
{
    // Station 9 is not among the stations SetUp() offers. It is used all the same, and the comment
    // ends without the priority word that a chosen station gets.
    dev.queue_dlapp(request(bytes("01 02"), false, 9));
    runTasksOnce();
    ASSERT_EQ(dev.sent.size(), 1u);
    const dltr& d = dev.sent[0];
    EXPECT_EQ(d.get_model().station_id, 9u);
    EXPECT_EQ(d.get_model().comment, " - \x1b[1;36m0102\x1b[0m, 2 bytes, PWR 20dBm");
    // The 5 ms are the interval of the first run, which moved the clock before the packet was
    // sent. The packet then expires 70 s later.
    EXPECT_EQ(d.time_outdate.toMSecsSinceEpoch(), kNow + 5 + 70000);
    // A short message travels in a single system packet: 82 holds the length 2 in its low bits,
    // the two data bytes follow, and zeros fill the rest up to eight bytes.
    EXPECT_EQ(hexOf(d.get_model().payload), "82 01 02 00 00 00 00 00");
    EXPECT_EQ(d.priority, 1);
    // The log names the device in hex and decimal, 1A2B3C being 1715004. Only the S flag is set,
    // the phy name is padded on the left to 21 characters, and the line ends with the packet's own
    // comment.
    const QString line = QStringLiteral("1A2B3C(1715004)\x1b[1;34m DL \x1b[0mS-- -  0 - 8201020000000000 - BS   9 -    - ")
        + QStringLiteral("%1").arg("DL_PSK_200", 21) + d.get_model().comment;
    EXPECT_TRUE(protocolLog().contains(line)) << protocolLog().toStdString();
}

TEST_F(Tasks, StationChoiceUnderLoad)
{
    // A row marked lost expects station 0 in the record and a failed request; busy maps a station
    // number to its load.
    struct Row {
        const char* name;
        QList<vantri_dev_model::bs_state> stations;
        QMap<quint32, quint32> busy;
        int priority;
        vantri_phy_channel_t dlPhy;
        int vantriVer;
        quint32 station;
        const char* commentTail;
        bool lost;
    };
    // Station 2 is the better one whenever both are offered with different ratings. A load of 80
    // is accepted at low priority, but 85 moves the packet to station 1 and names the overloaded
    // one. Priority 2 or a faster phy accepts 85, and above 90 medium priority is refused too.
    // Without another station the packet is dropped.
    const Row rows[] = {
        {"best is free", {FakeDevice::station(1), FakeDevice::station(2, 50)}, {{2, 80}}, 1, DL_PSK_200, 0, 2, ", LOW", false},
        {"best overloaded, low rated", {FakeDevice::station(1), FakeDevice::station(2, 50)}, {{2, 85}}, 1, DL_PSK_200, 0,
         1, ", LOW BS2 overloaded", false},
        {"medium priority takes it anyway", {FakeDevice::station(1), FakeDevice::station(2, 50)}, {{2, 85}}, 2, DL_PSK_200,
         0, 2, ", MEDIUM", false},
        {"fast phy takes it anyway", {FakeDevice::station(1), FakeDevice::station(2, 50)}, {{2, 85}}, 1, DL_PSK_500, 0, 2,
         ", LOW", false},
        {"only one, overloaded and low", {FakeDevice::station(2, 50)}, {{2, 85}}, 1, DL_PSK_200, 0, 0,
         "\x1b[1;30m  - TX skipped: The best stations(2,) is overloaded and rating is low\x1b[0m", true},
        {"all above 90 for medium on a slow phy", {FakeDevice::station(1), FakeDevice::station(2)}, {{1, 95}, {2, 91}}, 2,
         DL_PSK_500, 0, 0, "\x1b[1;30m  - TX skipped: The best stations(1,2,) is overloaded(>90) and rating is medium\x1b[0m",
         true},
        {"revision 5 without a downlink phy", {FakeDevice::station(1)}, {}, 1, DL_PSK_200, 5, 0,
         "\x1b[1;30m  - TX skipped: dl phy still unknown\x1b[0m", true},
    };
    for (const auto& r : rows) {
        SetUp();
        dev.stations = r.stations;
        dev.aver_busyness = r.busy;
        dev.dev_model.vantri_ver = r.vantriVer;
        prot->mutable_model()->dl_phy = r.dlPhy;
        dev.queue_dlapp(request(bytes("01 02"), true, 0, r.priority));
        runTasksOnce();
        // A skipped transmission is recorded like a sent one, so there is one record in each row;
        // station 0 and the comment tell the two apart.
        ASSERT_EQ(dev.sent.size(), 1u) << r.name;
        EXPECT_EQ(dev.sent[0].get_model().station_id, r.station) << r.name;
        EXPECT_TRUE(dev.sent[0].get_model().comment.endsWith(r.commentTail)) << r.name << ": "
                                                                            << dev.sent[0].get_model().comment.toStdString();
        ASSERT_EQ(dev.finished.size(), r.lost ? 1u : 0u) << r.name;
        if (r.lost) {
            EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault) << r.name;
        }
    }
}

TEST_F(Tasks, NoStationComments)
{
    // The cast lets the table give an error code by its number. The texts differ in their leading
    // blanks and are compared whole.
    const std::pair<VantriDevicePort::BS_ERRORS, const char*> rows[] = {
        {VantriDevicePort::BS_NO_ONLINE, "\x1b[1;30m - TX failed: No BS online\x1b[0m"},
        {static_cast<VantriDevicePort::BS_ERRORS>(2), "\x1b[1;30m  - TX failed: No free BS, all transmitters busy\x1b[0m"},
        {VantriDevicePort::BS_DL_DISABLED, "\x1b[1;30m  - TX failed: All stations don't have work transmitter\x1b[0m"},
        {VantriDevicePort::BS_ALL_STALE,
         "\x1b[1;30m  - TX failed: All stations received ULs too long ago compared to latest one\x1b[0m"},
        {VantriDevicePort::BS_NO_DL_FREQ, "\x1b[1;30m  - TX failed: No stations supporting modem DL frequency\x1b[0m"},
        {VantriDevicePort::BS_OTHER, "\x1b[1;30m  - TX failed: Undefined reason\x1b[0m"},
    };
    for (const auto& r : rows) {
        SetUp();
        // With no station to offer, the device reports station_error instead, and the engine turns
        // that code into the comment.
        dev.stations.clear();
        dev.station_error = r.first;
        dev.queue_dlapp(request(bytes("01 02"), true));
        runTasksOnce();
        ASSERT_EQ(dev.sent.size(), 1u);
        EXPECT_EQ(dev.sent[0].get_model().station_id, 0u);
        EXPECT_EQ(dev.sent[0].get_model().comment, r.second);
        ASSERT_EQ(dev.finished.size(), 1u);
        EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault);
    }
}

TEST_F(Tasks, FailedGroupSendsNothingMore)
{
    // The first packet of a three-packet group finds no station: the request fails and the
    // rest of the group never goes out.
    dev.stations.clear();
    dev.queue_dlapp(request(QByteArray(20, 'x'), true));
    // Drains instead of running once, so a leftover packet of the group would have had its chance
    // to go out.
    drainTasks();
    EXPECT_EQ(dev.sent.size(), 1u);
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault);
    EXPECT_TRUE(prot->dl_free());
}

// MULTI tells the device that more is coming. Here that is a second request waiting in the queue,
// not another part of the same message.
TEST_F(Tasks, MoreDataFollowsSetsMulti)
{
    dev.queue_dlapp(request(bytes("01 02"), false));
    dev.queue_dlapp(request(bytes("03 04"), false));
    // Only the second request counts as queued, since the first was started when it came in.
    ASSERT_EQ(dev.queued_dlapps(), 1u);
    runTasksOnce();
    ASSERT_EQ(dev.sent.size(), 1u);
    EXPECT_TRUE(dev.sent[0].get_model().f_multi);
    // After a SENT packet the slot is empty and the active packet blank; the next request starts.
    EXPECT_EQ(prot->active_packet()->state, PACKET_FREE);
    drainTasks();
    ASSERT_EQ(dev.sent.size(), 2u);
    // Nothing waits behind the second request, so its MULTI bit is clear.
    EXPECT_FALSE(dev.sent[1].get_model().f_multi);
    // Neither request asked for an acknowledgement, so no packet is kept for a retry.
    EXPECT_TRUE(txPackets().empty());
}

// Checks how long the engine waits between the packets of one message. The field next is the
// interval in ms that is armed after the first packet.
TEST_F(Tasks, Pacing)
{
    struct Row {
        const char* name;
        int vantriVer;
        int messagesPerAck;
        vantri_phy_channel_t dlPhy;
        int next;
    };
    // With handshake the gap follows the speed of the phy: 95 ms at 3200 bit/s and 15 ms at 25600.
    // Without handshake the rest follows after 1 ms.
    const Row rows[] = {
        {"revision 5, 25600 bit/s, handshake", 5, 1, DL_DBPSK_25600_PROT_D, 15},
        {"revision 5, 3200 bit/s, handshake", 5, 1, DL_DBPSK_3200_PROT_D, 95},
        {"revision 5 without handshake", 5, 0, DL_DBPSK_25600_PROT_D, 1},
        {"revision 3: more queued", 3, 1, DL_PSK_200, 30},
    };
    for (const auto& r : rows) {
        SetUp();
        dev.dev_model.vantri_ver = r.vantriVer;
        prot->mutable_model()->dl_messages_per_ack = r.messagesPerAck;
        prot->mutable_model()->dl_phy = r.dlPhy;
        // Twenty bytes need more than one packet, so the timer has a reason to be armed again
        // after the first.
        dev.queue_dlapp(request(QByteArray(20, 'x'), false));
        runTasksOnce();
        ASSERT_TRUE(prot->tasksTimer().isActive()) << r.name;
        EXPECT_EQ(prot->tasksTimer().interval(), r.next) << r.name;
    }
}

TEST_F(Tasks, SecondAcknowledgedPacketWhileWaitingIsDropped)
{
    dev.queue_dlapp(request(bytes("01 02"), true));
    runTasksOnce();
    ASSERT_EQ(prot->active_packet()->state, PACKET_WAIT_ACK);
    // Put into the window by hand, because the situation needs two packets with ACK under way at
    // once. Iterator 9 sets it apart from the awaited iterator 0 in the log line.
    auto odd = prot->Vantri_AllocateTxPkt(8, 0, 0);
    odd->frame.header = A | 9;
    odd->ack_expected = 1;
    odd->state = PACKET_QUEUED;
    // Called directly, so the check does not depend on the timer being armed while the engine
    // waits for an answer.
    prot->Vantri_ProcessTasks();
    EXPECT_TRUE(protocolLog().contains("Odd behavior! ID =1A2B3C pkt->state=2 pkt->iter=9 vantri_active_pkt->iter=0 "));
    for (const auto& p : txPackets())
        EXPECT_NE(p, odd);
    EXPECT_EQ(dev.sent.size(), 1u);
}

TEST_F(Tasks, RetryTextAndFrequencySearch)
{
    // SetUp() lists only station 7, so the named station 9 gets a data entry of its own here.
    dev.dev_model.bs_data[9].bs_id = 9;
    prot->mutable_model()->dl_phy = DL_DBPSK_3200_PROT_D;
    prot->mutable_model()->dl_num_of_retries = 9; // short tables, 9 retries on slow uplinks
    dev.queue_dlapp(request(bytes("01 02"), true, 9));
    runTasksOnce();
    struct Step {
        int retries;
        const char* text;
        int shift;
    };
    // The number left is always 9 less the retries made. The first five retries keep the
    // frequency, the sixth tries +500 Hz, the seventh -500 Hz, and the eighth is back at 0.
    const Step steps[] = {
        {1, " - Re : Lost ack. 8 retries left", 0},
        {4, " - Re : Lost ack. 5 retries left", 0},
        {5, " - Re : Lost ack. 4 retries left", 0},
        {6, " - Re : Lost ack. 3 retries left, shift +500Hz", 500},
        {7, " - Re : Lost ack. 2 retries left, shift -500Hz", -500},
        {8, " - Re : Lost ack. 1 retries left", 0},
    };
    int done = 0;
    for (const auto& s : steps) {
        // Walks through the retries between two listed steps as well; done carries over, so the
        // jump from 1 to 4 makes three more.
        while (done < s.retries) {
            prot->Vantri_Receive_Timeout();
            runTasksOnce();
            ++done;
        }
        // Each missed acknowledgement also raised the power by 3 dB (20, 23, 26 at most).
        const int power = qMin(26, 20 + 3 * s.retries);
        EXPECT_EQ(dev.sent.back().get_model().comment, QString(s.text) + QStringLiteral(", PWR %1dBm").arg(power))
            << s.retries;
        EXPECT_EQ(dev.dl_freq_shift, s.shift) << s.retries;
    }
}

TEST_F(Tasks, ModeGates)
{
    struct Row {
        const char* name;
        vantri_mode_t mode;
        bool refused;        // the request fails at once with the INFO record
        bool sentUnheard;    // goes out although the device was not heard lately
        bool acked;          // the device's uplinks with ACK are answered
    };
    const Row rows[] = {
        {"NRX", vantri_mode_t::NRX, true, false, true},
        {"DRX", vantri_mode_t::DRX, false, false, true},
        {"CRX", vantri_mode_t::CRX, false, true, true},
        {"TRANSPARENT", vantri_mode_t::TRANSPARENT, false, true, true},
        {"OFF", vantri_mode_t::OFF, true, false, false},
    };
    for (const auto& r : rows) {
        SetUp();
        prot->mutable_model()->dl_mode = r.mode;
        // Last heard a minute ago; a request arrives and is started by the engine directly.
        receive(1, bytes("0102030405060708"), kNow - 60000);
        dev.queue.append(request(bytes("01 02"), true));
        // The request is put in the queue by hand, so the in-process status is set here before the
        // engine is given the queue's own entry.
        dev.queue.first().status = dlapp_model::dl_inprocess;
        prot->Vantri_Send(dev.queue.first());
        // The runs move the clock but never call the receive timeout, so a packet sent here waits
        // for its answer and is not repeated.
        drainTasks();
        EXPECT_EQ(!dev.finished.empty() && dev.finished[0].status == dlapp_model::dl_fault, r.refused) << r.name;
        EXPECT_EQ(dev.messages.size() == 2 && dev.messages[1].type == EntryType::INFO, r.refused) << r.name;
        EXPECT_EQ(dev.sent.size(), r.sentUnheard ? 1u : 0u) << r.name;
        if (r.mode == vantri_mode_t::DRX) {
            // Heard now: the waiting packet goes out after the acknowledgement of this uplink.
            receive(A | 2, bytes("1102030405060708"));
            drainTasks();
            ASSERT_EQ(dev.sent.size(), 2u) << r.name;
            EXPECT_EQ(quint8(dev.sent[0].get_model().payload[0]), 0x00) << r.name;
            EXPECT_EQ(hexOf(dev.sent[1].get_model().payload.left(3)), "82 01 02") << r.name;
            continue;
        }
        // The unanswered request may still occupy a slot, so an answer shows as growth of the
        // window and not as a fixed size.
        const size_t before = txPackets().size();
        receive(A | 2, bytes("1102030405060708"));
        EXPECT_EQ(txPackets().size() > before, r.acked) << r.name;
    }
}

// Registering twice has to be harmless. QMetaType::type() returns UnknownType for a name nobody
// registered, so any other value shows that the name is known.
TEST(ProtStateMetaType, RegisteredUnderItsName)
{
    register_vantri_prot_state_meta_type();
    register_vantri_prot_state_meta_type();
    EXPECT_NE(QMetaType::type("vantri_prot_state"), static_cast<int>(QMetaType::UnknownType));
}

TEST_F(Tasks, OneRunEndsOneRequest)
{
    // The first request's packet fails twice in one run (overloaded station, then no downlink
    // phy yet). The first failure ends it and starts the second request; the second check of
    // the same run must not end that one.
    dev.dev_model.vantri_ver = 5;
    // The only station is overloaded for a low-priority request, which makes the first check fail.
    // Revision 5 without a known downlink phy makes the second one fail.
    dev.stations = {FakeDevice::station(2, 50)};
    dev.aver_busyness = {{2, 85}};
    dlapp_model first = request(bytes("01 02"), true);
    first.tag_id = "first";
    dlapp_model second = request(bytes("03 04"), true);
    second.tag_id = "second";
    dev.queue_dlapp(first);
    dev.queue_dlapp(second);
    runTasksOnce();
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].tag_id, "first");
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault);
    // The recorded text comes from the later of the two checks, which shows that both ran on the
    // same packet.
    EXPECT_EQ(dev.sent[0].get_model().comment, "\x1b[1;30m  - TX skipped: dl phy still unknown\x1b[0m");
    // The first request has left the queue and the second is already in process, so a verdict
    // given twice in this run would have hit it.
    ASSERT_EQ(dev.queue.size(), 1);
    EXPECT_EQ(dev.queue.first().status, dlapp_model::dl_inprocess);
    EXPECT_TRUE(prot->requestInProcess());
    // The second request gets its own run and its own verdict.
    drainTasks();
    ASSERT_EQ(dev.finished.size(), 2u);
    EXPECT_EQ(dev.finished[1].tag_id, "second");
    // Exactly one verdict for each request, even though two checks failed.
    EXPECT_EQ(dev.verdicts.size(), 2u);
}
