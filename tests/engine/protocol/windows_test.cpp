// The packet windows: allocation in the transmit ring, selection order, the in-use measure,
// the acknowledgement mask of the receive window and the repeat test.
#include "prot_test_support.h"

using namespace prottest;

// These tests skip the normal receive and send paths. They place packets in the two rings with a
// chosen state, then ask the engine for its measure, selection or mask. The order of the calls
// matters, since the last packet allocated is the newest.
class Windows : public ProtTest {
protected:
    // Returns null when the allocator refuses, so callers can test for a full ring. The marker
    // goes into byte 1 and leaves byte 0 alone, because byte 0 carries the message type.
    vantri_packet_ptr queued(char marker, vantri_packet_state_t state = PACKET_QUEUED)
    {
        auto p = prot->Vantri_AllocateTxPkt(8, 0, 0);
        if (p) {
            p->frame.payload[1] = marker;
            p->state = state;
        }
        return p;
    }
    // Stores an uplink directly in the receive window.
    vantri_packet_ptr stored(quint8 header, quint8 byte0, vantri_packet_state_t state = PACKET_RECEIVED)
    {
        auto p = prot->Vantri_AllocateRxPkt(header, 8);
        p->frame.payload[0] = char(byte0);
        p->state = state;
        return p;
    }
};

TEST_F(Windows, EmptyWindowIsFree)
{
    EXPECT_EQ(prot->Vantri_Packets_To_Send(), 0);
    EXPECT_TRUE(prot->dl_free());
    // A queued packet in the newest slot uses one slot; in the oldest slot all 32.
    queued(1);
    EXPECT_EQ(prot->Vantri_Packets_To_Send(), 1);
    EXPECT_FALSE(prot->dl_free());
    // The 31 delivered packets push the queued one into the oldest slot. The measure is a distance
    // from the oldest packet in use to the newest slot, not a count, so it reaches 32 although one
    // packet is waiting.
    for (int i = 0; i < 31; ++i)
        queued(char(i), PACKET_DELIVERED);
    EXPECT_EQ(prot->Vantri_Packets_To_Send(), 32);
}

TEST_F(Windows, ThirtyThirdAllocationFailsAndKeepsHead)
{
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(queued(char(i)));
    EXPECT_EQ(prot->txHead(), 32);
    EXPECT_EQ(prot->Vantri_AllocateTxPkt(8, 0, 0), nullptr);
    // The refused allocation must leave the head alone. Moving it would shift which slot counts as
    // the oldest and break the sending order.
    EXPECT_EQ(prot->txHead(), 32);
}

TEST_F(Windows, AllocationBlockedBySlotState)
{
    struct Row {
        const char* name;
        vantri_packet_state_t state;
        bool activeBusy;
        bool blocks;
    };
    // PACKET_SENT_NOACKED is the one state here that depends on the active packet: it holds its
    // slot only while that packet is busy. Waiting states block in any case, while delivered and
    // lost packets give their slot up even with a busy active packet.
    const Row rows[] = {
        {"queued", PACKET_QUEUED, false, true},
        {"queued again", PACKET_QUEUED_AGAIN, false, true},
        {"wait ack", PACKET_WAIT_ACK, false, true},
        {"right now", PACKET_NEED_TO_SEND_RIGHT_NOW, false, true},
        {"sent noacked, active free", PACKET_SENT_NOACKED, false, false},
        {"sent noacked, active busy", PACKET_SENT_NOACKED, true, true},
        {"delivered", PACKET_DELIVERED, true, false},
        {"lost", PACKET_LOST, true, false},
    };
    for (const auto& r : rows) {
        SetUp();
        auto first = queued(0, r.state);
        // With 31 more packets the ring is full, so the next allocation falls on the slot of the
        // first packet, and that packet's state decides the outcome.
        for (int i = 1; i < 32; ++i)
            queued(char(i), PACKET_DELIVERED);
        if (r.activeBusy) {
            // This packet is none of the 32 in the ring, so the two PACKET_SENT_NOACKED rows
            // differ in nothing but the active packet.
            auto busy = std::make_shared<vantri_transport_packet_t>();
            busy->state = PACKET_WAIT_ACK;
            // Make it the active packet the way the task timer does: through the ring.
            const_cast<vantri_packet_ptr&>(prot->active_packet()) = busy;
        }
        EXPECT_EQ(prot->Vantri_AllocateTxPkt(8, 0, 0) == nullptr, r.blocks) << r.name;
    }
}

TEST_F(Windows, RingWrapsFrom250To5OldestFirst)
{
    // Each packet is marked delivered at once. Otherwise the allocation after the 32nd would meet
    // a slot still in use and return null.
    for (int i = 0; i < 250; ++i)
        prot->Vantri_AllocateTxPkt(8, 0, 0)->state = PACKET_DELIVERED;
    ASSERT_EQ(prot->txHead(), 250);
    std::vector<vantri_packet_ptr> mine;
    for (int k = 0; k < 11; ++k)
        mine.push_back(queued(char(k)));
    // The head counts modulo 256: 250 + 11 = 261 becomes 5. The slot is the head's low five bits,
    // so the first packet sits in slot 26 (250 & 0x1F), and the seventh, at head 0, in slot 0.
    EXPECT_EQ(prot->txHead(), 5);
    EXPECT_EQ(prot->tx_window()[250 & 0x1F], mine[0]);
    EXPECT_EQ(prot->tx_window()[0], mine[6]);
    // Oldest slot is tx_head & 0x1F = 5; the first of mine sits 21 slots further.
    EXPECT_EQ(prot->Vantri_Packets_To_Send(), 11);
    // Selection must follow age across the wrap, slots 26 to 31 and then 0 to 4, not the slot
    // number. Marking each packet sent takes it out of the next search.
    for (int k = 0; k < 11; ++k) {
        auto next = prot->Vantri_GetQueuedTXPkt();
        ASSERT_EQ(next, mine[k]) << k;
        next->state = PACKET_SENT;
    }
    EXPECT_EQ(prot->Vantri_GetQueuedTXPkt(), nullptr);
}

TEST_F(Windows, SelectionPrefersRightNowThenRetriesThenQueued)
{
    // The packets are allocated in the reverse of the expected order, so choosing by age alone
    // would return this one first and fail.
    auto q = queued(1);
    auto again = queued(2, PACKET_QUEUED_AGAIN);
    auto now = queued(3, PACKET_NEED_TO_SEND_RIGHT_NOW);
    EXPECT_EQ(prot->Vantri_GetQueuedTXPkt(), now);
    now->state = PACKET_SENT;
    EXPECT_EQ(prot->Vantri_GetQueuedTXPkt(), again);
    again->state = PACKET_SENT;
    EXPECT_EQ(prot->Vantri_GetQueuedTXPkt(), q);
}

TEST_F(Windows, UplinkWhileWaitingForAckRequeuesTheDownlink)
{
    auto p = queued(1, PACKET_WAIT_ACK);
    const_cast<vantri_packet_ptr&>(prot->active_packet()) = p;
    EXPECT_EQ(prot->Vantri_GetQueuedTXPkt(), nullptr); // the active one waits
    // Storing an uplink is enough to end the wait. The active packet becomes free, and the next
    // selection hands out the unanswered downlink again as a retry.
    prot->Vantri_AllocateRxPkt(0x03, 8);
    EXPECT_EQ(prot->active_packet()->state, PACKET_FREE);
    EXPECT_EQ(prot->Vantri_GetQueuedTXPkt(), p);
    EXPECT_EQ(p->state, PACKET_QUEUED_AGAIN);
}

TEST_F(Windows, StateNames)
{
    // The states are given as numbers to pin their values and to reach some past
    // PACKET_WAIT_FOR_EXTRA_PACKETS. Those, like 21 and 22, read as PACKET_CLEARED.
    const std::pair<quint32, const char*> rows[] = {
        {0, "PACKET_FREE"},        {2, "PACKET_QUEUED"},   {6, "PACKET_SENT_NOACKED"},
        {13, "PACKET_REC_AND_SENT"}, {14, "PACKET_CLEARED"}, {15, "PACKET_CLEARED"},
        {16, "PACKET_WAIT_ACK"},   {19, "PACKET_NEED_TO_SEND_RIGHT_NOW"},
        {20, "PACKET_WAIT_FOR_EXTRA_PACKETS"}, {21, "PACKET_CLEARED"}, {22, "PACKET_CLEARED"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(VantriProt::statetoString(static_cast<vantri_packet_state_t>(r.first)), r.second) << r.first;
}

TEST_F(Windows, AckMaskCountsPacketsThatWantAnAnswer)
{
    struct Row {
        const char* name;
        quint8 flags;
        quint8 byte0;
        vantri_packet_state_t state;
        int ulMessagesPerAck;
        bool counted;
    };
    // A stored packet counts if it has the A or M flag, if the device sends more than one message
    // per acknowledgement, or if it is a system request. A short system message (0x83) needs the A
    // flag. Processing a packet does not take it out of the mask, clearing does.
    const Row rows[] = {
        {"plain application", 0, 0x11, PACKET_RECEIVED, 1, false},
        {"application with ACK", A, 0x11, PACKET_RECEIVED, 1, true},
        {"application MULTI", M, 0x11, PACKET_RECEIVED, 1, true},
        {"plain application, 2 per ack", 0, 0x11, PACKET_RECEIVED, 2, true},
        {"system request", S, 0x05, PACKET_RECEIVED, 1, true},
        {"short system message", S, 0x83, PACKET_RECEIVED, 1, false},
        {"short system message with ACK", S | A, 0x83, PACKET_RECEIVED, 1, true},
        {"processed", A, 0x11, PACKET_PROCESSED, 1, true},
        {"cleared", A, 0x11, PACKET_CLEARED, 1, false},
    };
    for (const auto& r : rows) {
        SetUp();
        prot->mutable_model()->ul_messages_per_ack = r.ulMessagesPerAck;
        stored(r.flags | 9, r.byte0, r.state);
        // The newest packet has no bit in its own mask, so the packet under test is stored one
        // iterator earlier, at 9, and shows up as bit 0.
        stored(10, 0x00); // the newest
        EXPECT_EQ(prot->Vantri_Get_RX_ACK_Mask(), r.counted ? 1u : 0u) << r.name;
    }
}

// Bit n stands for iterator (newest - 1 - n) modulo 32. For newest 0, bit 30 gives -31, which is
// iterator 1. For newest 1, bit 2 gives -2, which is iterator 30.
TEST_F(Windows, AckMaskAcrossTheIteratorWrap)
{
    // Only the newest stored packet: nothing to report.
    stored(A | 0, 0x11);
    EXPECT_EQ(prot->Vantri_Get_RX_ACK_Mask(), 0u);
    // Newest at iterator 0: bit 0 is iterator 31, bit 30 is iterator 1; the newest itself
    // would be bit 31, which is never set.
    stored(A | 31, 0x11);
    stored(A | 1, 0x11);
    stored(A | 0, 0x11);
    EXPECT_EQ(prot->Vantri_Get_RX_ACK_Mask(), (1u << 0) | (1u << 30));
    // Newest at iterator 1: bit 0 is the empty slot 0, bit 1 iterator 31, bit 2 iterator 30.
    SetUp();
    stored(A | 30, 0x11);
    stored(A | 31, 0x11);
    stored(A | 1, 0x11);
    EXPECT_EQ(prot->Vantri_Get_RX_ACK_Mask(), (1u << 1) | (1u << 2));
}

TEST_F(Windows, RepeatTestComparesHeaderAndBytesOfTheNewest)
{
    auto p = stored(A | 4, 0x11);
    vantri_pfy_packet_t same = p->frame;
    EXPECT_TRUE(prot->Vantri_Check_RX_Packet_Duplicate(same, 8));
    vantri_pfy_packet_t otherByte = same;
    otherByte.payload[7] = 1;
    EXPECT_FALSE(prot->Vantri_Check_RX_Packet_Duplicate(otherByte, 8));
    vantri_pfy_packet_t otherHeader = same;
    // The iterator is still 4 and just the A flag is gone. The whole header byte is compared, so
    // this counts as a new packet.
    otherHeader.header = 4;
    EXPECT_FALSE(prot->Vantri_Check_RX_Packet_Duplicate(otherHeader, 8));
    // Hours later the same packet is still a repeat.
    tarvex::Clock::advanceMs(5 * 3600 * 1000);
    // The test does not set last_sent_dl_bs, and the text names no station to lower although the A
    // flag is set.
    EXPECT_EQ(receive(A | 4, same.payload), QString(" - Repeat"));
}

TEST_F(Windows, SentPacketLookupByIterator)
{
    struct Row {
        const char* name;
        quint8 header;
        quint8 byte0;
        vantri_packet_state_t state;
        bool found;
    };
    // A match needs the iterator, a state showing that the packet went out and was not given up,
    // and a message that takes part in delivery tracking. Acknowledgements (0x00) and the clear
    // command (0x04) are left out even when sent, so they cannot be mistaken for the tracked
    // packet with the same iterator.
    const Row rows[] = {
        {"application sent", 3, 0x11, PACKET_SENT, true},
        {"application delivered", 3, 0x11, PACKET_DELIVERED, true},
        {"application queued", 3, 0x11, PACKET_QUEUED, false},
        {"application lost", 3, 0x11, PACKET_LOST, false},
        {"group start", S | 3, 0x02, PACKET_SENT_NOACKED, true},
        {"short data", S | 3, 0x85, PACKET_WAIT_ACK, true},
        {"settings", S | 3, 0x06, PACKET_SENT, true},
        {"acknowledgement", S | 3, 0x00, PACKET_SENT, false},
        {"clear command", S | 3, 0x04, PACKET_SENT, false},
        {"other iterator", 4, 0x11, PACKET_SENT, false},
    };
    for (const auto& r : rows) {
        SetUp();
        auto p = prot->Vantri_AllocateTxPkt(8, 0, 0);
        p->frame.header = r.header;
        p->frame.payload[0] = char(r.byte0);
        p->state = r.state;
        EXPECT_EQ(prot->Vantri_GetSentTXPkt_By_Iter(3) != nullptr, r.found) << r.name;
    }
}

TEST_F(Windows, SnapshotSharesPackets)
{
    auto p = queued(1);
    vantri_prot_state s;
    prot->get_state(s);
    EXPECT_EQ(s.vantri_TX_pktBuf[0], p);
    EXPECT_EQ(s.vantri_packets_to_send, 1u);
    EXPECT_EQ(s.ul_phy, UL_DBPSK_50_PROT_D);
    EXPECT_EQ(s.dl_num_of_retries, 3);
    // The snapshot copies the ring's pointers, not the packets. Later state changes show through
    // it, while plain values such as vantri_packets_to_send stay as they were when taken.
    p->state = PACKET_SENT;
    EXPECT_EQ(s.vantri_TX_pktBuf[0]->state, PACKET_SENT);
}
