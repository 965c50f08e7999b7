// Downlink cutting: packet layouts, acknowledgement grouping, the room check and the refusals.
#include "prot_test_support.h"

using namespace prottest;

namespace {

dlapp_model request(const QByteArray& payload, bool ack = true, const char* tag = "r1")
{
    dlapp_model d;
    d.tag_id = tag;
    d.modem_id = 0x1A2B3C;
    d.payload = payload;
    // With an acknowledgement asked the flags are 0x7F, without one 0x3F; 0x40 is the bit that
    // asks, and the tests change or check it directly.
    d.flags = static_cast<quint8>((ack ? 0x40 : 0) | 63);
    d.priority = 1;
    return d;
}

// Byte k holds k + 1, so the hex of a packet shows which part of the payload it carries. At 300
// bytes the values wrap past 0xFF to 0x00, which is fine because that row is about length alone.
QByteArray counting(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(i + 1));
    return b;
}

} // namespace

class Cutting : public ProtTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since the next lines change prot and dev. Layouts and
        // Refusals call this again for each row to begin with an empty window.
        ProtTest::SetUp();
        prot->mutable_model()->dl_mode = vantri_mode_t::CRX;
        dev.stations = {FakeDevice::station(7)};
    }
    // Queues a request on the device and returns the packets it left in the window.
    std::vector<vantri_packet_ptr> cut(const dlapp_model& d)
    {
        // The cutting happens inside this call: queue_dlapp runs send_next, which hands the
        // request to the engine if the downlink is free. What comes back is the whole window, so
        // packets left by earlier requests are included.
        dev.queue_dlapp(d);
        return txPackets();
    }
};

TEST_F(Cutting, Layouts)
{
    struct Row {
        const char* name;
        int vantriVer;
        int size;
        std::vector<const char*> payloads;
        std::vector<quint8> headers;
    };
    // Up to 7 bytes fit behind a length byte (0x85 is 0x80 + 5 bytes) and 8 bytes fill a packet
    // with no prefix and no S. Revision 5 writes length 0x15 = 20 + 1 checksum byte and splits 5 +
    // 8 + 7; revision 3 writes 0x14 = 20 without a checksum and splits 6 + 8 + 6. S marks the
    // first packet and A the last.
    const Row rows[] = {
        {"5 bytes", 5, 5, {"85 01 02 03 04 05"}, {S | A | 1}},
        {"8 bytes", 5, 8, {"01 02 03 04 05 06 07 08"}, {A | 1}},
        // 0x2E: CRC-8/MAXIM of the bytes 01..14, computed with an independent implementation.
        {"20 bytes, revision 5", 5, 20,
         {"02 15 2E 01 02 03 04 05", "06 07 08 09 0A 0B 0C 0D", "0E 0F 10 11 12 13 14"},
         {S | M | 1, M | 2, A | M | 3}},
        {"20 bytes, revision 3", 3, 20,
         {"05 14 01 02 03 04 05 06", "07 08 09 0A 0B 0C 0D 0E", "0F 10 11 12 13 14"},
         {S | M | 1, M | 2, A | M | 3}},
    };
    for (const auto& r : rows) {
        SetUp();
        dev.dev_model.vantri_ver = r.vantriVer;
        // Start at iterator 1 so that the headers show the iterators advancing.
        const_cast<vantri_counters_t&>(prot->counters()).UL_iter = 1;
        const auto pkts = cut(request(counting(r.size)));
        // Must stop the test on a mismatch, because the loop indexes payloads and headers by
        // packet number.
        ASSERT_EQ(pkts.size(), r.payloads.size()) << r.name;
        for (size_t i = 0; i < pkts.size(); ++i) {
            EXPECT_EQ(hexOf(pkts[i]->frame.payload), r.payloads[i]) << r.name << " packet " << i;
            EXPECT_EQ(pkts[i]->payload_len, pkts[i]->frame.payload.size()) << r.name;
            EXPECT_EQ(pkts[i]->frame.header, r.headers[i]) << r.name << " packet " << i;
            EXPECT_EQ(pkts[i]->state, PACKET_QUEUED) << r.name;
        }
        // The last packet's acknowledgement covers every packet of the request, so the group is 3
        // for the 20-byte rows and 1 for the others.
        EXPECT_EQ(pkts.back()->ack_group, pkts.size()) << r.name;
        // The description shows the payload as requested, without length or checksum bytes, and
        // sits on the first packet even when the data is split.
        EXPECT_EQ(pkts.front()->description,
                  QStringLiteral(" - \x1b[1;36m%1\x1b[0m, %2 bytes")
                      .arg(QString::fromLatin1(counting(r.size).toHex().toUpper()))
                      .arg(r.size))
            << r.name;
    }
}

TEST_F(Cutting, ChecksumOfTheWholePayload)
{
    // Revision 4 shares the checksum layout of revision 5: 0x0A is 9 bytes + 1 checksum byte. The
    // checksum covers all nine bytes although this packet carries five of them.
    dev.dev_model.vantri_ver = 4;
    const auto pkts = cut(request(QByteArray("123456789")));
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(hexOf(pkts[0]->frame.payload), "02 0A A1 31 32 33 34 35"); // CRC-8/MAXIM check value
}

TEST_F(Cutting, SystemRequestKeepsTheIterator)
{
    dlapp_model d = request(bytes("06 01 00 03"));
    // 0x80 marks a system request. Its four bytes go out as they are, without the 0x84 length byte
    // an ordinary short downlink would get.
    d.flags |= 0x80;
    const_cast<vantri_counters_t&>(prot->counters()).UL_iter = 9;
    const auto pkts = cut(d);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0]->frame.header, S | A | 9);
    EXPECT_EQ(hexOf(pkts[0]->frame.payload), "06 01 00 03");
    EXPECT_EQ(pkts[0]->priority, quint32(PRIO_HIGHEST));
    EXPECT_EQ(pkts[0]->ack_group, 1);
    // An ordinary downlink moves the counter on; here the header uses 9 and the counter still
    // reads 9 afterwards.
    EXPECT_EQ(prot->counters().UL_iter, 9u);
}

TEST_F(Cutting, SeveralMessagesPerAcknowledgement)
{
    prot->mutable_model()->dl_messages_per_ack = 3;
    // Three short downlinks: only the one that brings the iterator to a multiple of 3 asks,
    // and its acknowledgement covers the two before it.
    std::vector<vantri_packet_ptr> pkts;
    for (int i = 0; i < 3; ++i) {
        dev.queue_dlapp(request(bytes("AA BB"), true, i == 0 ? "a" : i == 1 ? "b" : "c"));
        // The window runs from oldest to newest, so back() is the packet just cut.
        pkts.push_back(txPackets().back());
        drainTasks(3); // hand it over so that the next request may start
    }
    // All three requests set 0x40, so the missing flag on the first two comes from the grouping
    // and not from the request.
    EXPECT_FALSE(pkts[0]->has_ack());
    EXPECT_FALSE(pkts[1]->has_ack());
    EXPECT_TRUE(pkts[2]->has_ack());
    EXPECT_EQ(pkts[2]->ack_group, 3);
    // The first two ended when they went out (their acknowledgement is the third one's).
    ASSERT_EQ(dev.finished.size(), 2u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_success);
    EXPECT_EQ(dev.finished[1].status, dlapp_model::dl_success);
    // The third request stays open until its acknowledgement arrives or times out, which is why
    // finished holds two entries and not three.
    EXPECT_TRUE(prot->requestInProcess());
}

TEST_F(Cutting, RequestedPacketSizeStays)
{
    struct Row {
        const char* name;
        int maxPayloadLen;
        size_t packets;
    };
    // 12 bytes to a revision-0 device: with 4-byte packets 05 0C + 2 bytes, then 4, 4, 2.
    const Row rows[] = {
        {"4 bytes asked", 4, 4},
        {"nothing asked: the last size stays", 0, 4},
        {"9 bytes is more than a packet carries: ignored", 9, 4},
        {"8 bytes asked", 8, 2},
    };
    // The rows build on each other and must keep their order: there is no SetUp between them, so
    // the size of 4 from the first row carries through the next two. With 8-byte packets the same
    // data needs 05 0C + 6 bytes, then 6.
    for (const auto& r : rows) {
        // Empties the window so that the count from cut() covers this row's request alone.
        for (const auto& p : txPackets())
            prot->Vantri_TxPacket_Free(p);
        // Without an acknowledgement the request ends at once, leaving the downlink free for the
        // next row.
        dlapp_model d = request(counting(12), false);
        d.max_payload_len = r.maxPayloadLen;
        EXPECT_EQ(cut(d).size(), r.packets) << r.name;
    }
    EXPECT_EQ(prot->model()->dl_payload_len, 8);
}

TEST_F(Cutting, RequestedPhyOnlyWhenItIsADownlinkPhy)
{
    dlapp_model d = request(bytes("01"), false);
    d.dl_phy = DL_DBPSK_3200_PROT_D;
    cut(d);
    EXPECT_EQ(prot->model()->dl_phy, DL_DBPSK_3200_PROT_D);
    // An uplink phy, and then the number 40, must leave the phy of the first request in place.
    // Reusing d works because queue_dlapp takes its own copy.
    d.dl_phy = UL_DBPSK_3200_PROT_D;
    cut(d);
    EXPECT_EQ(prot->model()->dl_phy, DL_DBPSK_3200_PROT_D);
    d.dl_phy = 40;
    cut(d);
    EXPECT_EQ(prot->model()->dl_phy, DL_DBPSK_3200_PROT_D);
}

TEST_F(Cutting, WithoutAcknowledgementDeliveredAtOnce)
{
    auto pkts = cut(request(bytes("01 02"), false));
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_success);
    // The verdict comes while the packet is still waiting in the window, before anything has gone
    // to the station.
    EXPECT_TRUE(dev.sent.empty());
    EXPECT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0]->ack_expected, 0u);
}

TEST_F(Cutting, RevisionFiveWithoutHandshakeIsNeverAsked)
{
    dev.dev_model.vantri_ver = 5;
    prot->mutable_model()->dl_messages_per_ack = 0;
    dev.queue_dlapp(request(bytes("01 02"), true));
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_success);
    // The request asked with 0x40, but the finished copy has the bit cleared, and success is
    // reported without waiting for an answer.
    EXPECT_EQ(dev.finished[0].flags & 0x40, 0);
    EXPECT_EQ(prot->model()->handshake_mode, 0);
}

TEST_F(Cutting, Refusals)
{
    struct Row {
        const char* name;
        vantri_mode_t mode;
        int usedSlots;    // packets queued before, oldest first
        int size;
        const char* logText;
    };
    // With 30 of 32 slots in use a one-packet downlink is refused although two slots are left. 300
    // bytes need at least 38 packets of 8, more than the window has even when empty.
    const Row rows[] = {
        {"NRX", vantri_mode_t::NRX, 0, 5, "Tx failed: modem is NRX or OFF"},
        {"OFF", vantri_mode_t::OFF, 0, 5, "Tx failed: modem is NRX or OFF"},
        {"30 slots in use, short downlink", vantri_mode_t::CRX, 30, 5, "Tx failed: buffer is full"},
        {"too long for the window", vantri_mode_t::CRX, 0, 300, "Tx failed: buffer is full"},
    };
    for (const auto& r : rows) {
        SetUp();
        prot->mutable_model()->dl_mode = r.mode;
        for (int i = 0; i < 32; ++i) {
            auto p = prot->Vantri_AllocateTxPkt(8, 0, 0);
            // Delivered packets do not count as used. For 30 used slots, i = 0 and 1 are delivered
            // and 2 to 31 are queued, which puts the queued ones at the newest end.
            p->state = i >= 32 - r.usedSlots ? PACKET_QUEUED : PACKET_DELIVERED;
        }
        ASSERT_EQ(prot->Vantri_Packets_To_Send(), r.usedSlots) << r.name;
        const auto before = txPackets();
        // Straight to the engine: with the window in use the device itself would not start it.
        dev.queue.append(request(counting(r.size)));
        // Done by hand because send_next is bypassed: dl_finished ignores a verdict unless the
        // head is in process, and finished would stay empty.
        dev.queue.first().status = dlapp_model::dl_inprocess;
        prot->Vantri_Send(dev.queue.first());
        ASSERT_EQ(dev.finished.size(), 1u) << r.name;
        EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault) << r.name;
        // Compares the packet pointers, so a refusal that added, dropped or reordered packets
        // would show.
        EXPECT_EQ(txPackets(), before) << r.name;
        EXPECT_TRUE(protocolLog().contains(QStringLiteral("1A2B3C(1715004)\x1b[1;30m ") + r.logText + "\x1b[0m"))
            << r.name;
        // A refusal for the mode also sends an INFO message out; a full buffer leaves just the log
        // line.
        const bool info = r.mode == vantri_mode_t::NRX || r.mode == vantri_mode_t::OFF;
        ASSERT_EQ(dev.messages.size(), info ? 1u : 0u) << r.name;
        if (info) {
            EXPECT_EQ(dev.messages[0].type, EntryType::INFO);
            EXPECT_EQ(dev.messages[0].comment, " - TX failed: modem is NRX or OFF");
            EXPECT_EQ(dev.messages[0].modem_id, 0x1A2B3Cu);
            EXPECT_EQ(dev.messages[0].time_detected.toMSecsSinceEpoch(), kNow);
        }
    }
}

TEST_F(Cutting, ClearCommand)
{
    prot->Vantri_Send_Clear_Cmd(37);
    const auto pkts = txPackets();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(hexOf(pkts[0]->frame.payload), "04 00 00 00 00 00 00 00");
    // The header has room for five bits of the iterator: 37 is 32 + 5, so 5 remains. No A is set,
    // so the command asks for no acknowledgement.
    EXPECT_EQ(pkts[0]->frame.header, S | 5);
    EXPECT_EQ(pkts[0]->state, PACKET_NEED_TO_SEND_RIGHT_NOW);
    EXPECT_EQ(pkts[0]->description, " - OK, node clears DL history");
}
