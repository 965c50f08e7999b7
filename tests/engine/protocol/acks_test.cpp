// Acknowledgements, retries and time-outs: the mask evaluation (also across the iterator
// wrap), the retry limit, the lowest-speed last try and the time-out.
#include "prot_test_support.h"

using namespace prottest;

namespace {

dlapp_model request(int size, bool ack = true)
{
    dlapp_model d;
    d.tag_id = "a";
    for (int i = 0; i < size; ++i)
        d.payload.append(char(0x10 + i));
    d.flags = static_cast<quint8>((ack ? 0x40 : 0) | 63);
    d.priority = 1;
    return d;
}

// The device's acknowledgement of the downlink with iterator `iter`, mask bit j standing for
// iterator iter - 1 - j.
QByteArray ackPayload(quint32 mask, quint8 type = 0x00, quint8 powerBits = 0x00)
{
    QByteArray p(8, '\0');
    p[0] = char(type);
    p[1] = char(mask >> 24);
    p[2] = char(mask >> 16);
    p[3] = char(mask >> 8);
    p[4] = char(mask);
    p[5] = 10;          // DL SNR
    p[6] = char(90);    // noise -60
    p[7] = char(powerBits);
    return p;
}

} // namespace

class Acks : public ProtTest {
protected:
    void SetUp() override
    {
        ProtTest::SetUp();
        prot->mutable_model()->dl_mode = vantri_mode_t::CRX;
        dev.stations = {FakeDevice::station(7)};
    }
    // Sends a request whose packets start at iterator `first` and hands them all over.
    std::vector<vantri_packet_ptr> sendFrom(quint8 first, int size)
    {
        const_cast<vantri_counters_t&>(prot->counters()).UL_iter = first;
        dev.queue_dlapp(request(size));
        auto pkts = txPackets();
        for (size_t i = 0; i < pkts.size(); ++i)
            runTasksOnce();
        return pkts;
    }
    QString ack(quint8 iter, quint32 mask, quint8 type = 0x00, quint8 powerBits = 0x00)
    {
        return receive(S | (iter & 0x1F), ackPayload(mask, type, powerBits));
    }
    bool clearCommandQueued(quint8 iter) const
    {
        for (const auto& p : txPackets())
            if (p->state == PACKET_NEED_TO_SEND_RIGHT_NOW && p->type() == 0x04 && p->iter() == iter)
                return true;
        return false;
    }
};

TEST_F(Acks, MaskEvaluation)
{
    struct Row {
        const char* name;
        quint8 first;      // iterator of the first packet
        int size;          // payload bytes (8: one packet, 20: a group of three)
        quint32 mask;
        const char* text;
        bool delivered;    // the request ends delivered
        int resentIter;    // -1: nothing resent
        bool clear;
    };
    const Row rows[] = {
        {"single packet", 5, 8, 0, " - Acked [5], Resend []", true, -1, false},
        {"group, all arrived", 3, 20, 3, " - Acked [5,4,3], Resend []", true, -1, true},
        {"group, middle missing", 3, 20, 2, " - Acked [5,3], Resend [4]", false, 4, false},
        {"single packet across the wrap", 31, 8, 0, " - Acked [31], Resend []", true, -1, false},
        {"group across the wrap, all arrived", 30, 20, 3, " - Acked [0,31,30], Resend []", true, -1, true},
        {"group across the wrap, middle missing", 30, 20, 2, " - Acked [0,30], Resend [31]", false, 31, false},
        {"group, oldest missing", 3, 20, 1, " - Acked [5,4], Resend [3]", false, 3, false},
    };
    for (const auto& r : rows) {
        SetUp();
        const auto pkts = sendFrom(r.first, r.size);
        const quint8 last = pkts.back()->iter();
        ASSERT_EQ(prot->active_packet(), pkts.back()) << r.name;
        ASSERT_EQ(pkts.back()->state, PACKET_WAIT_ACK) << r.name;
        const QString c = ack(last, r.mask);
        EXPECT_EQ(c, QString(r.text) + ", Noise -60 UL 0dBm, DL_SNR 10") << r.name;
        EXPECT_EQ(dev.finished.size(), r.delivered ? 1u : 0u) << r.name;
        if (r.delivered) {
            EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_success) << r.name;
            for (const auto& p : pkts)
                EXPECT_EQ(p->state, PACKET_DELIVERED) << r.name;
        }
        EXPECT_EQ(clearCommandQueued(last), r.clear) << r.name;
        if (r.resentIter >= 0) {
            vantri_packet_ptr resent;
            for (const auto& p : pkts)
                if (p->iter() == r.resentIter)
                    resent = p;
            ASSERT_TRUE(resent) << r.name;
            EXPECT_EQ(resent->state, PACKET_QUEUED_AGAIN) << r.name;
            EXPECT_TRUE(resent->has_ack()) << r.name;
            EXPECT_EQ(resent->ack_group, 0x80 | (3 - ((last - r.resentIter) & 0x1F))) << r.name;
            EXPECT_EQ(resent->retries, 1) << r.name;
        }
        EXPECT_FALSE(prot->rxTimer().isActive()) << r.name;
    }
}

TEST_F(Acks, ReusedSlotStillEvaluatesOlderPackets)
{
    const auto pkts = sendFrom(3, 20);
    prot->Vantri_TxPacket_Free(pkts[1]); // the middle packet's slot went to something else
    EXPECT_EQ(ack(5, 1), " - Acked [5], Resend [3], Noise -60 UL 0dBm, DL_SNR 10");
    EXPECT_EQ(pkts[0]->state, PACKET_QUEUED_AGAIN);
    EXPECT_EQ(pkts[0]->ack_group, 0x81);
}

TEST_F(Acks, RevisionFiveAcknowledgementAndPowerRequests)
{
    struct Row {
        const char* name;
        quint8 first;
        quint8 type;
        quint8 powerBits;
        std::vector<int> power;
        const char* textHead;
    };
    const Row rows[] = {
        {"lower power at iterator 4", 4, 0x00, 0x80, {-3}, " - Acked [4], Resend []"},
        {"no lower power at iterator 5", 5, 0x00, 0x80, {}, " - Acked [5], Resend []"},
        {"higher power at iterator 1", 1, 0x00, 0xC0, {3}, " - Acked [1], Resend []"},
        {"revision 5 form", 2, 0x03, 0x00, {}, " - Acked, BS_ID 0, SERVER_ID 0"},
    };
    for (const auto& r : rows) {
        SetUp();
        sendFrom(r.first, 8);
        const QString c = ack(r.first, 0, r.type, r.powerBits);
        EXPECT_TRUE(c.startsWith(r.textHead)) << r.name << ": " << c.toStdString();
        EXPECT_EQ(dev.power_changes, r.power) << r.name;
        ASSERT_EQ(dev.finished.size(), 1u) << r.name;
        EXPECT_EQ(dev.last_dl_noise, -60) << r.name;
        ASSERT_EQ(dev.dl_snr_reports.size(), 1u) << r.name;
        EXPECT_FLOAT_EQ(dev.dl_snr_reports[0].first, 10.0f) << r.name;
    }
}

TEST_F(Acks, TimeoutRetriesThenLowestSpeedThenFails)
{
    struct Row {
        const char* name;
        vantri_phy_channel_t lowestUl;
        bool lowestTry;
    };
    const Row rows[] = {
        {"uplink already at its lowest phy", UL_DBPSK_50_PROT_D, true},
        {"uplink could go lower", UL_DBPSK_50_PROT_C, false},
    };
    for (const auto& r : rows) {
        SetUp();
        dev.lowest_ul = r.lowestUl;
        dev.lowest_dl = DL_DBPSK_50_PROT_D;
        dev.last_sent_dl_bs = 0;
        sendFrom(1, 8);
        // Three retries (the limit), each after a time-out.
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(prot->rxTimer().interval(), 75000) << r.name;
            prot->Vantri_Receive_Timeout();
            EXPECT_EQ(prot->tasksTimer().interval(), 5) << r.name;
            runTasksOnce();
            EXPECT_EQ(dev.sent.back().get_model().phy, DL_PSK_200) << r.name;
        }
        EXPECT_TRUE(dev.finished.empty()) << r.name;
        prot->Vantri_Receive_Timeout();
        if (r.lowestTry) {
            ASSERT_TRUE(dev.finished.empty()) << r.name;
            runTasksOnce();
            EXPECT_EQ(dev.sent.back().get_model().phy, DL_DBPSK_50_PROT_D) << r.name;
            EXPECT_TRUE(dev.sent.back().get_model().comment.startsWith(
                " - Re : Lost ack. One more try on lowest speed. 0 retries left"))
                << r.name;
            prot->Vantri_Receive_Timeout();
        }
        ASSERT_EQ(dev.finished.size(), 1u) << r.name;
        EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault) << r.name;
        EXPECT_TRUE(protocolLog().contains("1A2B3C(1715004)\x1b[1;30m Tx failed: out of retries\x1b[0m")) << r.name;
        EXPECT_EQ(dev.sent.size(), r.lowestTry ? 5u : 4u) << r.name;
        EXPECT_EQ(prot->counters().fault_total, r.lowestTry ? 5 : 4) << r.name;
    }
}

TEST_F(Acks, LowestSpeedTryThatGetsThroughKeepsThatSpeed)
{
    dev.lowest_dl = DL_DBPSK_50_PROT_D;
    sendFrom(1, 8);
    for (int i = 0; i < 4; ++i) {
        prot->Vantri_Receive_Timeout();
        runTasksOnce();
    }
    ASSERT_TRUE(prot->active_packet()->lowest_speed_try);
    EXPECT_TRUE(ack(1, 0).contains(" DL phy saved"));
    EXPECT_EQ(prot->model()->dl_phy, DL_DBPSK_50_PROT_D);
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_success);
}

TEST_F(Acks, TimeoutWithoutAwaitedAcknowledgementDoesNothing)
{
    prot->Vantri_Receive_Timeout();
    EXPECT_FALSE(prot->tasksTimer().isActive());
    EXPECT_EQ(prot->counters().fault_total, 0);
}

TEST_F(Acks, CompleteUplinkInsteadOfTheAcknowledgementCountsAsMissed)
{
    dev.last_sent_dl_bs = 7;
    sendFrom(1, 8);
    ASSERT_TRUE(prot->rxTimer().isActive());
    receive(S | M | 9, "0100858C0A0C5AF6"); // part of a group: the answer may still come
    EXPECT_TRUE(prot->rxTimer().isActive());
    receive(S | 10, "0100858C0A0C5AF6"); // a complete heartbeat instead of the answer
    EXPECT_FALSE(prot->rxTimer().isActive());
    EXPECT_EQ(prot->counters().fault_total, 1);
    EXPECT_EQ(prot->active_packet()->state, PACKET_QUEUED_AGAIN);
    EXPECT_EQ(prot->active_packet()->retries, 1);
    ASSERT_FALSE(dev.ratings.empty());
    EXPECT_FALSE(dev.ratings.back().increase);
    EXPECT_EQ(dev.ratings.back().bs, 7u);
}

TEST_F(Acks, StoredUplinkWhileWaitingCountsAsMissedToo)
{
    // Storing application data sets the awaited packet aside; it still counts as a missed
    // answer, so a device that keeps talking without answering runs out of retries.
    const auto pkts = sendFrom(1, 8);
    receive(10, "0102030405060709");
    EXPECT_FALSE(prot->rxTimer().isActive());
    EXPECT_EQ(pkts[0]->state, PACKET_QUEUED_AGAIN);
    EXPECT_EQ(pkts[0]->retries, 1);
    EXPECT_EQ(prot->counters().fault_total, 1);
    runTasksOnce();
    EXPECT_EQ(pkts[0]->state, PACKET_WAIT_ACK);
    for (int i = 0; i < 3; ++i) {
        receive(11 + i, QByteArray(8, char(i)));
        runTasksOnce();
    }
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault);
}

TEST_F(Acks, LateAcknowledgementEndsNothing)
{
    sendFrom(1, 8);
    for (int i = 0; i < 4; ++i) {
        prot->Vantri_Receive_Timeout();
        runTasksOnce();
    }
    ASSERT_EQ(dev.finished.size(), 1u);
    // The next request is in process when the old answer finally arrives.
    dev.queue_dlapp(request(8));
    runTasksOnce();
    ASSERT_TRUE(prot->requestInProcess());
    EXPECT_TRUE(ack(1, 0).startsWith(" - Unexpected Ack"));
    EXPECT_EQ(dev.finished.size(), 1u);
    EXPECT_TRUE(prot->requestInProcess());
}

TEST_F(Acks, LostPacketOfAnEarlierRequestFailsNoOtherRequest)
{
    // Every second packet asks for the acknowledgement: request A's packet is covered by
    // request B's and ends A when it is handed over.
    prot->mutable_model()->dl_messages_per_ack = 2;
    const_cast<vantri_counters_t&>(prot->counters()).UL_iter = 0;
    dlapp_model a = request(8), b = request(8), c = request(8);
    a.tag_id = "A";
    b.tag_id = "B";
    c.tag_id = "C";
    dev.queue_dlapp(a);
    const vantri_packet_ptr packetOfA = txPackets().at(0);
    dev.queue_dlapp(b);
    dev.queue_dlapp(c);
    runTasksOnce();  // A's packet, iterator 0, covered later
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].tag_id, QString("A"));
    runTasksOnce();  // B's packet, iterator 1, asks for the acknowledgement of both
    ASSERT_EQ(prot->active_packet()->state, PACKET_WAIT_ACK);

    // B arrived, A's packet did not: A's packet goes out again; B is delivered.
    EXPECT_EQ(ack(1, 0), " - Acked [1], Resend [0], Noise -60 UL 0dBm, DL_SNR 10");
    ASSERT_EQ(dev.finished.size(), 2u);
    EXPECT_EQ(dev.finished[1].tag_id, QString("B"));
    EXPECT_EQ(dev.finished[1].status, dlapp_model::dl_success);

    // A's repetition runs out of retries: that verdict belongs to A, which has ended.
    for (int i = 0; i < 10 && packetOfA->state != PACKET_LOST; ++i) {
        runTasksOnce();
        prot->Vantri_Receive_Timeout();
    }
    ASSERT_EQ(packetOfA->state, PACKET_LOST);
    EXPECT_EQ(dev.verdicts, (std::vector<dlapp_model::DLAppStatus>{dlapp_model::dl_success, dlapp_model::dl_success}))
        << "no failure is booked on B or C";
    runTasksOnce();
    ASSERT_FALSE(dev.queue.isEmpty());
    EXPECT_EQ(dev.queue.first().tag_id, QString("C"));
    EXPECT_EQ(dev.queue.first().status, dlapp_model::dl_inprocess) << "C starts once A's packet is given up";
}

TEST_F(Acks, UplinkGroupWhileWaitingCountsEachRepetition)
{
    // The device sends a long uplink group instead of answering: each stored packet of the
    // group sets the awaited downlink aside, which then goes out again. Each repetition is a
    // retry, so the downlink goes out at most 1 + 3 times and then fails.
    const auto pkts = sendFrom(1, 8);
    ASSERT_EQ(pkts[0]->state, PACKET_WAIT_ACK);
    receive(S | M | 10, "05FF010203040506");  // group start; the group never completes here
    for (int i = 0; i < 7; ++i) {
        prot->Vantri_Wait_Extra_Handler();  // the pause for the rest of the group ends
        runTasksOnce();
        receive(M | ((11 + i) & 0x1F), QByteArray(8, char(i)));
    }
    int sends = 0;
    for (const dltr& d : dev.sent)
        sends += d.get_model().iterator == 1 ? 1 : 0;
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(prot->counters().fault_total, 4);
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault);
}
