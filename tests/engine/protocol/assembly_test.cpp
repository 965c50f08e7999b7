// Uplink message assembly: single packets, short system messages, groups with and without
// checksum in any arrival order, checksum failures and the record handed to the device.
#include <algorithm>
#include <numeric>

#include "prot_test_support.h"

using namespace prottest;

namespace {

// CRC-8/MAXIM written out bit by bit, independent of the engine's table.
quint8 crc8Maxim(const QByteArray& data)
{
    quint8 crc = 0;
    for (char ch : data) {
        crc ^= static_cast<quint8>(ch);
        // The low bit goes first, so the register shifts right and 0x8C is the polynomial 0x31
        // with its bits reversed.
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<quint8>((crc >> 1) ^ 0x8C) : static_cast<quint8>(crc >> 1);
    }
    return crc;
}

struct Packet {
    quint8 header;
    QByteArray payload;
};

// The packets a device sends for `data` starting at iterator `first`.
std::vector<Packet> groupPackets(const QByteArray& data, quint8 first, bool withChecksum)
{
    // The first packet spends three bytes on its head with a checksum and two without, which
    // leaves room for 5 or 6 data bytes; each later packet carries 8. So 33 bytes with checksum
    // give 5 + 28, that is 1 + 4 packets.
    std::vector<Packet> out;
    QByteArray start;
    QByteArray rest;
    if (withChecksum) {
        // The length byte counts the checksum too: 9 data bytes are announced as 10.
        start.append(char(0x02)).append(char(data.size() + 1)).append(char(crc8Maxim(data))).append(data.left(5));
        rest = data.mid(5);
    } else {
        start.append(char(0x05)).append(char(data.size())).append(data.left(6));
        rest = data.mid(6);
    }
    start = start.leftJustified(8, '\0');
    out.push_back({static_cast<quint8>(S | M | (first & 0x1F)), start});
    quint8 it = first;
    // Only the start packet carries S; the rest carry M alone. The iterator has five bits, so the
    // mask takes a group starting at 31 on to 0 and 1. The last packet is padded with zeros, and
    // only the length byte tells padding from data.
    for (int off = 0; off < rest.size(); off += 8)
        out.push_back({static_cast<quint8>(M | (++it & 0x1F)), rest.mid(off, 8).leftJustified(8, '\0')});
    return out;
}

} // namespace

class Assembly : public ProtTest {};

TEST_F(Assembly, SinglePacketsAndShortSystemMessages)
{
    struct Row {
        const char* name;
        quint8 header;
        const char* payload;
        const char* message;
    };
    // In the short system rows the low digit of the first byte is the message length: 83 yields
    // the three bytes AA BB CC. Seven bytes are all that fit behind it, so 88 yields an empty
    // message, which is still delivered and marks its slot processed.
    const Row rows[] = {
        {"application packet", 1, "01 02 03 04 05 06 07 08", "01 02 03 04 05 06 07 08"},
        {"short system message", S | 2, "83 AA BB CC 00 00 00 00", "AA BB CC"},
        {"short system message of 8", S | 3, "88 AA BB CC 00 00 00 00", ""},
        {"short system message of 7", S | 4, "87 01 02 03 04 05 06 07", "01 02 03 04 05 06 07"},
    };
    for (const auto& r : rows) {
        // Set up again for each row, so that the message count starts at zero.
        SetUp();
        receive(r.header, bytes(r.payload));
        ASSERT_EQ(dev.messages.size(), 1u) << r.name;
        EXPECT_EQ(hexOf(dev.messages[0].payload), r.message) << r.name;
        EXPECT_EQ(rxSlot(r.header)->state, PACKET_PROCESSED) << r.name;
    }
    SetUp();
    receive(1, "0102030405060708");
    EXPECT_TRUE(protocolLog().contains("\x1b[1;33m0102030405060708\x1b[0m"));
}

TEST_F(Assembly, RecordCarriesTheBestReceptionOfThePreviousUplink)
{
    dev.prev_ul_bs = 77;
    dev.prev_ul_snr = -3;
    dev.prev_ul_rssi = -120;
    dev.prev_ul_freq = 868800000;
    prot->mutable_model()->dl_phy = DL_PSK_500;
    // Built by hand rather than through receive(), because crypto_iter has to be set before the
    // packet is parsed.
    ultr u = uplink(A | 1, bytes("0102030405060708"));
    u.get_mutable_model().crypto_iter = 0x321;
    prot->Vantri_ParseReceivedPacket(u);
    ASSERT_EQ(dev.messages.size(), 1u);
    const ultr_model& m = dev.messages[0];
    EXPECT_EQ(m.type, EntryType::ULAPP);
    EXPECT_EQ(m.station_id, 77u);
    EXPECT_FLOAT_EQ(m.snr, -3.0f); // a weak reception stays negative
    EXPECT_FLOAT_EQ(m.rssi, -120.0f);
    EXPECT_EQ(m.freq, 868800000);
    EXPECT_EQ(m.crypto_iter, 0x321u);
    EXPECT_TRUE(m.f_ack);
    // The phy set on the engine's model above must have reached the device's own model by the time
    // the message is delivered.
    EXPECT_EQ(dev.dev_model.prot_model.dl_phy, DL_PSK_500);
    EXPECT_EQ(dev.rating_passes, 1); // one pass for the message, none more for the acknowledgement
}

TEST_F(Assembly, ChecksumGroupWithPublishedVector)
{
    // CRC-8/MAXIM of "123456789" is 0xA1.
    receive(S | M | 10, "02 0A A1 31 32 33 34 35");
    EXPECT_TRUE(dev.messages.empty());
    receive(M | 11, "36 37 38 39 00 00 00 00");
    ASSERT_EQ(dev.messages.size(), 1u);
    EXPECT_EQ(dev.messages[0].payload, QByteArray("123456789"));
    EXPECT_EQ(rxSlot(10)->state, PACKET_PROCESSED);
    EXPECT_EQ(rxSlot(11)->state, PACKET_PROCESSED);
}

TEST_F(Assembly, ChecksumMismatchDropsTheGroup)
{
    receive(5, "0102030405060708"); // an earlier message, processed
    receive(S | M | 10, "02 0A A1 31 32 33 34 35");
    // The last data byte is 30 instead of 38, so the data reads 123456780 and no longer matches
    // the announced A1.
    receive(M | 11, "36 37 38 30 00 00 00 00");
    ASSERT_EQ(dev.messages.size(), 1u);
    EXPECT_TRUE(protocolLog().contains(
        QStringLiteral("Group ULAPP CRC mismatch(313233343536373830), CRC=%1").arg(crc8Maxim("123456780"))));
    // The failure clears more than the group's start: the slot of the earlier, already processed
    // message is cleared as well.
    EXPECT_EQ(rxSlot(5)->state, PACKET_CLEARED);
    EXPECT_EQ(rxSlot(10)->state, PACKET_CLEARED);
    EXPECT_EQ(rxSlot(11)->state, PACKET_RECEIVED); // the current uplink's iterator stays
    EXPECT_EQ(dev.rating_passes, 2); // the first message and the failed group
}

TEST_F(Assembly, GroupsInAnyArrivalOrderAcrossTheWrap)
{
    struct Row {
        const char* name;
        int size;
        quint8 first;
        bool checksum;
    };
    // Each group crosses the iterator wrap: 31, 0, 1 in the first row, 29 to 1 in the second and
    // 30 to 2 in the third.
    const Row rows[] = {
        {"3 packets without checksum", 19, 31, false},
        {"5 packets with checksum", 33, 29, true},
        {"5 packets without checksum", 36, 30, false},
    };
    for (const auto& r : rows) {
        QByteArray data;
        for (int i = 0; i < r.size; ++i)
            data.append(char(0x40 + i));
        const auto packets = groupPackets(data, r.first, r.checksum);
        // The || binds tighter than the ?:, so this reads as 5 for a checksum group or 36 bytes,
        // and 3 otherwise.
        ASSERT_EQ(packets.size(), r.checksum || r.size == 36 ? 5u : 3u) << r.name;
        std::vector<int> order(packets.size());
        // next_permutation visits all orders only when it starts from the sorted one: 6 orders for
        // three packets, 120 for five.
        std::iota(order.begin(), order.end(), 0);
        int orders = 0;
        do {
            SetUp();
            for (size_t k = 0; k < order.size(); ++k) {
                receive(packets[order[k]].header, packets[order[k]].payload);
                // The message must appear with the last packet to arrive, whichever that is, and
                // not before.
                const size_t expected = k + 1 == order.size() ? 1 : 0;
                ASSERT_EQ(dev.messages.size(), expected) << r.name << " order #" << orders << " after " << k + 1;
            }
            EXPECT_EQ(dev.messages[0].payload, data) << r.name << " order #" << orders;
            ++orders;
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST_F(Assembly, GroupPartWithoutStart)
{
    receive(M | 3, "0102030405060708");
    EXPECT_TRUE(dev.messages.empty());

    SetUp();
    // The same packet that was held back above is now delivered as a message of its own, without a
    // group start.
    prot->mutable_model()->ul_messages_per_ack = 2;
    receive(M | 3, "0102030405060708");
    ASSERT_EQ(dev.messages.size(), 1u);
    EXPECT_EQ(hexOf(dev.messages[0].payload), "01 02 03 04 05 06 07 08");
}

TEST_F(Assembly, MultiportMessagesNameTheirProtocol)
{
    dev.dev_model.protocol = "MULTIPORT";
    receive(1, "FF02030405060708");
    EXPECT_EQ(dev.dev_model.multiport_protocol, "MULTIPORT");
}

TEST_F(Assembly, OnlyEightBytePacketsAreAssembled)
{
    // The packet itself still has 8 bytes; the length set in the model is what keeps it from being
    // assembled, and it stays in its slot as received.
    prot->mutable_model()->ul_payload_len = 6;
    receive(1, "0102030405060708");
    EXPECT_TRUE(dev.messages.empty());
    EXPECT_EQ(rxSlot(1)->state, PACKET_RECEIVED);
}

TEST_F(Assembly, BacklogDrainsOneMessagePerUplink)
{
    // The length of 6 holds assembly back, so two packets pile up in their slots before it is set
    // to 8 again.
    prot->mutable_model()->ul_payload_len = 6;
    receive(1, "0102030405060708");
    receive(2, "1102030405060708");
    prot->mutable_model()->ul_payload_len = 8;
    receive(3, "2102030405060708");
    ASSERT_EQ(dev.messages.size(), 1u);
    EXPECT_EQ(quint8(dev.messages[0].payload[0]), 0x01); // oldest first
    // One message per uplink: the third uplink released the packet of iterator 1, and this one
    // brings the total to two although four packets have arrived.
    receive(4, "3102030405060708");
    EXPECT_EQ(dev.messages.size(), 2u);
}
