// Uplink parsing: storing, repeats, the acknowledgement bytes the engine answers with, the
// wait for the rest of a group, and the protocol-log line.
#include "prot_test_support.h"

using namespace prottest;

// Each test feeds frames in through receive() and reads the engine's answer back out of the
// transmit ring with ack(). An answer stays pending until sendAck() marks it sent, and a pending
// one keeps the next uplink from getting its own, so tests that expect several answers call
// sendAck() between uplinks.
class Uplink : public ProtTest {
protected:
    // The acknowledgement the last uplink produced (the newest right-now system packet).
    vantri_packet_ptr ack() const
    {
        // The loop runs to the end instead of stopping at the first match, so the last matching
        // packet wins. The result is null when no answer is pending, as after sendAck() or in mode
        // OFF.
        vantri_packet_ptr found;
        for (const auto& p : txPackets())
            if (p->state == PACKET_NEED_TO_SEND_RIGHT_NOW && p->is_sys() && (p->type() == 0x00 || p->type() == 0x03))
                found = p;
        return found;
    }
    // Needs a pending answer, because ack() is dereferenced directly. Changing the state also
    // hides the packet from later ack() calls.
    void sendAck() { ack()->state = PACKET_SENT; }
};

TEST_F(Uplink, AcknowledgementBytes)
{
    struct Row {
        const char* name;
        int vantriVer;
        quint8 header;
        const char* payload;
        quint32 bestBs;
        quint16 freqPlan;
        const char* ack;          // the 8 bytes
        const char* description;  // the packet's protocol-log text
    };
    // Byte 0 is the answer type and byte 5 the SNR (12 = 0x0C). In type 03, bytes 1-2 hold the
    // plan and bytes 3-4, high byte first, the station (0x1234 = 4660) or, when a plan is sent,
    // the instance id 2. The log splits the plan at 64: 0x0A4C = 2636 = 41 * 64 + 12 gives 41&12,
    // and 0x1003 = 64 * 64 + 3 gives NOCHANGE&3.
    const Row rows[] = {
        {"application data, revision 4", 4, A | 5, "0102030405060708", 0, 0x1008, "00 00 00 00 00 0C 00 00",
         " - Acked [5], SNR 12"},
        {"system request, revision 4", 4, S | A | 6, "0100000000000000", 0, 0x1008, "00 00 00 00 00 0C 00 00",
         " - Acked [6], SNR 12"},
        {"system request, revision 5, no station", 5, S | A | 6, "0100000000000000", 0, 0x1008,
         "03 10 08 00 00 0C 00 00", " - Acked [6], SNR 12 FPLAN:NOCHANGE BS_ID 0"},
        {"system request, revision 5, plan unchanged", 5, S | A | 6, "0100000000000000", 0x1234, 0x1008,
         "03 10 08 12 34 0C 00 00", " - Acked [6], SNR 12 FPLAN:NOCHANGE BS_ID 4660"},
        {"system request, revision 5, new plan", 5, S | A | 6, "0100000000000000", 0x1234, 0x0A4C,
         "03 0A 4C 00 02 0C 00 00", " - Acked [6], SNR 12 FPLAN:41&12 SERVER_ID 2"},
        {"system request, revision 5, uplink plan kept", 5, S | A | 6, "0100000000000000", 0x1234, 0x1003,
         "03 10 03 00 02 0C 00 00", " - Acked [6], SNR 12 FPLAN:NOCHANGE&3 SERVER_ID 2"},
        {"group start with checksum gets a mask", 5, S | A | M | 6, "020A000000000000", 0x1234, 0x0A4C,
         "00 00 00 00 00 0C 00 00", " - Acked [6], SNR 12"},
        {"short system data gets a mask", 5, S | A | 6, "8301020300000000", 0x1234, 0x0A4C,
         "00 00 00 00 00 0C 00 00", " - Acked [6], SNR 12"},
    };
    for (const auto& r : rows) {
        // Called by hand because gtest runs it once per test, not per row. Without it the answer
        // left pending by the previous row would suppress this row's answer.
        SetUp();
        dev.dev_model.vantri_ver = r.vantriVer;
        dev.prev_ul_snr = 12;
        dev.instance_id = 2;
        dev.preferred_freq_plan = r.freqPlan;
        if (r.bestBs)
            dev.stations = {FakeDevice::station(r.bestBs)};
        receive(r.header, bytes(r.payload));
        auto a = ack();
        // A failed ASSERT leaves the whole test, so the remaining rows are skipped rather than
        // reading through a null packet.
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(hexOf(a->frame.payload), r.ack) << r.name;
        // The low five bits are the uplink's iterator, which the answer repeats. The A and M flags
        // are not carried over: S | A | 6 is answered with S | 6.
        EXPECT_EQ(a->frame.header, S | (r.header & 0x1F)) << r.name;
        EXPECT_EQ(a->description, r.description) << r.name;
    }
}

TEST_F(Uplink, MaskListsStoredPredecessorsNewestFirst)
{
    receive(A | 4, "1111111111111111");
    sendAck();
    receive(A | 5, "2222222222222222");
    auto a = ack();
    ASSERT_TRUE(a);
    // Bytes 1-4 are the mask, high byte first. Its bit 0 stands for the iterator just before the
    // newest, here 4, which gives 00 00 00 01. The newest uplink, 5, is named by the answer's own
    // header.
    EXPECT_EQ(hexOf(a->frame.payload.mid(0, 5)), "00 00 00 00 01");
    EXPECT_EQ(a->description, " - Acked [5, 4], SNR 0");
}

TEST_F(Uplink, ClockOffsetTravelsOnceAsFourteenBits)
{
    struct Row {
        const char* name;
        qint16 offset;
        const char* bytes67;
        const char* text;
    };
    // The offset is a 14-bit two's complement number with the low byte first. For -300 that is
    // 16384 - 300 = 16084 = 0x3ED4, sent as D4 3E, and 8191 = 0x1FFF is sent as FF 1F. The top two
    // bits of byte 7 stay free for the phy support flags.
    const Row rows[] = {
        {"ten seconds", 10, "0A 00", ", Adjust DT on 10 sec"},
        {"minus 300", -300, "D4 3E", ", Adjust DT on -300 sec"},
        {"largest", 8191, "FF 1F", ", Adjust DT on 8191 sec"},
    };
    for (const auto& r : rows) {
        SetUp();
        prot->mutable_model()->rtc_offset = r.offset;
        receive(A | 1, "0102030405060708");
        EXPECT_EQ(hexOf(ack()->frame.payload.mid(6, 2)), r.bytes67) << r.name;
        EXPECT_TRUE(ack()->description.endsWith(r.text)) << r.name;
        // Building the answer takes the offset out of the model, so the next answer carries zeros
        // and the device does not apply the same correction twice.
        EXPECT_EQ(prot->model()->rtc_offset, 0) << r.name;
        sendAck();
        receive(A | 2, "0102030405060709");
        EXPECT_EQ(hexOf(ack()->frame.payload.mid(6, 2)), "00 00") << r.name;
    }
}

TEST_F(Uplink, PhySupportBitsOnlyWithAStation)
{
    dev.phy_supported = true;
    dev.faster_ul = true;
    dev.faster_dl = false;
    receive(A | 1, "0102030405060708");
    EXPECT_EQ(quint8(ack()->frame.payload[7]), 0x00); // no station, no answer
    sendAck();
    dev.stations = {FakeDevice::station(9)};
    receive(A | 2, "0102030405060709");
    // 0x80 reports faster_ul and 0x40 reports faster_dl, so with both set the byte becomes 0xC0.
    // The clock offset is zero here and adds nothing to it.
    EXPECT_EQ(quint8(ack()->frame.payload[7]), 0x80);
    sendAck();
    dev.faster_dl = true;
    receive(A | 3, "010203040506070A");
    EXPECT_EQ(quint8(ack()->frame.payload[7]), 0xC0);
}

TEST_F(Uplink, NoSecondAckWhileOneIsPendingAndNoneInModeOff)
{
    receive(A | 1, "0102030405060708");
    // This is a new uplink, not a repeat, yet it adds no packet because the answer to the first
    // has not been sent.
    receive(A | 2, "0102030405060709");
    EXPECT_EQ(prot->Vantri_Calc_Queued_Sys_Packets_With_Type(0), 1);
    EXPECT_EQ(txPackets().size(), 1u);

    SetUp();
    prot->mutable_model()->dl_mode = vantri_mode_t::OFF;
    receive(A | 1, "0102030405060708");
    EXPECT_TRUE(txPackets().empty());
}

TEST_F(Uplink, HighPriorityForSettingsReportsAndTooLateMarks)
{
    receive(S | A | 1, "0605FF0000000000");
    EXPECT_EQ(ack()->priority, quint32(PRIO_HIGH));
    EXPECT_FALSE(ack()->too_late);
    sendAck();

    // The uplink was detected 70 seconds ago. Its answer is still queued, but marked too late and
    // tied to station 7.
    receive(A | 2, "0102030405060708", kNow - 70000);
    EXPECT_TRUE(ack()->too_late);
    EXPECT_EQ(ack()->station_id, 7u);
    EXPECT_EQ(ack()->priority, quint32(PRIO_LOW));
    // The task timer drops it without a station.
    prot->Vantri_ProcessTasks();
    ASSERT_EQ(dev.sent.size(), 1u);
    // The dropped packet is still reported through dev.sent, with its station set to 0. After that
    // only the comment text tells which station it was meant for.
    EXPECT_EQ(dev.sent[0].get_model().station_id, 0u);
    EXPECT_EQ(dev.sent[0].get_model().comment, "\x1b[1;30m - TX failed: Too late to ack: BS7\x1b[0m");
}

TEST_F(Uplink, RepeatsLowerTheLastStationOnlyWhenAnAnswerWasAsked)
{
    dev.last_sent_dl_bs = 33;
    receive(4, "0102030405060708");
    EXPECT_EQ(receive(4, "0102030405060708"), " - Repeat");
    // No answer was asked for, so the repeat says nothing about a downlink. It leads to a power
    // change, and no station loses rating.
    EXPECT_EQ(dev.power_changes, std::vector<int>{3});
    EXPECT_TRUE(dev.ratings.empty());

    SetUp();
    dev.last_sent_dl_bs = 33;
    receive(A | 4, "0102030405060708");
    sendAck();
    // With the A flag the repeat counts against the last downlink: station 33, taken from
    // last_sent_dl_bs, loses rating and the downlink is marked as not successful.
    EXPECT_EQ(receive(A | 4, "0102030405060708"), " - Repeat, reduce BS33 rating");
    ASSERT_EQ(dev.ratings.size(), 1u);
    EXPECT_EQ(dev.ratings[0].bs, 33u);
    EXPECT_FALSE(dev.ratings[0].increase);
    EXPECT_EQ(dev.dl_success_marks, std::vector<bool>{false});
}

TEST_F(Uplink, GroupPartsArmTheWaitForTheRest)
{
    receive(S | M | 3, "0514000000000000");
    EXPECT_EQ(prot->active_packet()->state, PACKET_WAIT_FOR_EXTRA_PACKETS);
    EXPECT_TRUE(prot->extraTimer().isActive());
    EXPECT_EQ(prot->extraTimer().interval(), 30000); // listen time of UL_DBPSK_50_PROT_D
    // The next part restarts the wait; the handler gives the packet its state back.
    receive(M | 4, "0102030405060708");
    EXPECT_EQ(prot->active_packet()->state, PACKET_WAIT_FOR_EXTRA_PACKETS);
    // The handler is called directly, so the test does not have to wait out the 30 seconds. The
    // active packet was free before the group began, so PACKET_FREE is the state it gets back.
    prot->Vantri_Wait_Extra_Handler();
    EXPECT_EQ(prot->active_packet()->state, PACKET_FREE);
    EXPECT_FALSE(prot->extraTimer().isActive());
    // Devices without handshake are not waited for.
    prot->mutable_model()->dl_messages_per_ack = 0;
    receive(M | 5, "0102030405060709");
    EXPECT_EQ(prot->active_packet()->state, PACKET_FREE);
}

TEST_F(Uplink, DrxDeviceHeardGetsItsNextDownlink)
{
    receive(1, "0102030405060708");
    // The counter is never reset in this test, so the later checks for 1 mean that neither the
    // group part nor the uplink in CRX mode asked for another downlink.
    EXPECT_EQ(dev.send_next_calls, 1);
    receive(M | 2, "0102030405060709"); // more of the group is coming
    EXPECT_EQ(dev.send_next_calls, 1);
    prot->mutable_model()->dl_mode = vantri_mode_t::CRX;
    receive(3, "010203040506070A");
    EXPECT_EQ(dev.send_next_calls, 1);
}

TEST_F(Uplink, ShortPayloadsAreReadAsZeroPadded)
{
    // A heartbeat of three bytes: the handler reads zeros, nothing beyond the payload.
    receive(S | 1, bytes("01 00 85"));
    ASSERT_EQ(dev.heartbeats.size(), 1u);
    EXPECT_FLOAT_EQ(dev.heartbeats[0].voltage, 3.05f);
    EXPECT_EQ(dev.heartbeats[0].noise, -150);
    // An empty application payload is stored as eight zero bytes.
    receive(2, QByteArray());
    // The receive slot is found by the uplink's iterator, here 2.
    EXPECT_EQ(hexOf(rxSlot(2)->frame.payload), "00 00 00 00 00 00 00 00");
}

TEST_F(Uplink, CountsAndLastHeardTime)
{
    receive(1, "0102030405060708", kNow - 5000);
    receive(2, "0102030405060709", kNow - 9000);
    EXPECT_EQ(prot->counters().DL_total, 2u);
    EXPECT_EQ(prot->counters().DL_iter, 2u);
    // The second uplink arrives later but was detected 4 seconds earlier than the first. The last
    // heard time keeps the newer detection, so an uplink delivered late cannot move it back.
    EXPECT_EQ(prot->lastRxTime().toMSecsSinceEpoch(), kNow - 5000);
    // DRX reachability: 20000 ms after the last uplink still online, 20001 not.
    tarvex::Clock::setFixedMs(kNow - 5000 + 20000);
    EXPECT_TRUE(prot->DRX_dev_online());
    tarvex::Clock::setFixedMs(kNow - 5000 + 20001);
    EXPECT_FALSE(prot->DRX_dev_online());
}

TEST_F(Uplink, ProtocolLogLine)
{
    dev.prev_ul_bs = 42;
    dev.prev_ul_snr = 7;
    receive(A | 5, "0102030405060708");
    // The device id is printed in hex and then in decimal (0x1A2B3C = 1715004). Station and SNR
    // come from prev_ul_bs and prev_ul_snr. The phy name has 18 characters and is right-aligned to
    // 21, which puts three spaces before it.
    const QString expected = QStringLiteral("1A2B3C(1715004)\x1b[1;31m UL \x1b[0m-A- -  5 - 0102030405060708 - BS  42 -  7 - ")
        + QStringLiteral("%1").arg("UL_DBPSK_50_PROT_D", 21) + QStringLiteral(" - \x1b[1;33m0102030405060708\x1b[0m");
    EXPECT_TRUE(protocolLog().contains(expected)) << protocolLog().toStdString();
}
