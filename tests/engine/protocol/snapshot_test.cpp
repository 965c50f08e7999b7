// The diagnostic snapshot of the protocol engine: it counts the packets to send exactly as
// the engine does, and it changes nothing, so looking at a device never makes a packet go
// out again.
#include "prot_test_support.h"

using namespace prottest;

namespace {

// One packet to place in the send window. Its state is written straight into the packet, without
// taking the engine through the steps that lead there.
struct Slot {
    vantri_packet_state_t state;
    bool active;  // made the active packet
};

// Flattens a window to plain states for comparison. An empty slot reads as PACKET_FREE, so it
// compares equal to a packet in that state.
std::vector<vantri_packet_state_t> statesOf(const std::vector<vantri_packet_ptr>& window)
{
    std::vector<vantri_packet_state_t> out;
    for (const auto& p : window)
        out.push_back(p ? p->state : PACKET_FREE);
    return out;
}

} // namespace

class Snapshot : public ProtTest {
protected:
    // Expects a fresh engine: packets are allocated oldest first, so packet i gets iterator i to
    // match its slot. Each header carries the ACK bit.
    void fill(const std::vector<Slot>& layout, bool activeBusy)
    {
        for (size_t i = 0; i < layout.size(); ++i) {
            auto p = prot->Vantri_AllocateTxPkt(8, 0, 0);
            ASSERT_TRUE(p);
            p->frame.header = static_cast<quint8>(A | i);
            p->state = layout[i].state;
            if (layout[i].active)
                setActive(p);
        }
        // The busy packet stands outside the window, so the engine awaits an acknowledgement that
        // belongs to none of the listed slots. A slot already made active takes precedence.
        if (activeBusy && prot->active_packet()->state == PACKET_FREE) {
            auto busy = std::make_shared<vantri_transport_packet_t>();
            busy->state = PACKET_WAIT_ACK;
            setActive(busy);
        }
    }
    // active_packet() hands out a const reference to the engine's own pointer; casting the const
    // away lets the test replace that pointer without running the send path.
    void setActive(const vantri_packet_ptr& p) { const_cast<vantri_packet_ptr&>(prot->active_packet()) = p; }
};

TEST_F(Snapshot, CountsLikeTheEngineAndChangesNothing)
{
    struct Row {
        const char* name;
        std::vector<Slot> layout;  // oldest first
        bool activeBusy;
        quint32 toSend;
    };
    // Packets ahead of the first one to send do not count, while those behind it count whatever
    // their state. So delivered then queued gives 1, but queued, sent, delivered gives 3. A packet
    // in PACKET_WAIT_ACK counts whether it is the active one or set aside.
    const Row rows[] = {
        {"empty window", {}, false, 0},
        {"one queued packet", {{PACKET_QUEUED, false}}, false, 1},
        {"delivered, then queued: from the queued one on", {{PACKET_DELIVERED, false}, {PACKET_QUEUED, false}}, false, 1},
        {"waiting for its acknowledgement, awaited", {{PACKET_WAIT_ACK, true}}, false, 1},
        {"waiting for its acknowledgement, set aside", {{PACKET_WAIT_ACK, false}, {PACKET_SENT, false}}, false, 2},
        {"set aside behind a delivered one",
         {{PACKET_DELIVERED, false}, {PACKET_WAIT_ACK, false}, {PACKET_WAIT_ACK, true}},
         false,
         2},
        {"sent without acknowledgement, nothing awaited", {{PACKET_SENT_NOACKED, false}}, false, 0},
        {"sent without acknowledgement, another awaited", {{PACKET_SENT_NOACKED, false}}, true, 1},
        {"repeat right now", {{PACKET_LOST, false}, {PACKET_NEED_TO_SEND_RIGHT_NOW, false}}, false, 1},
        {"queued, then sent", {{PACKET_QUEUED, false}, {PACKET_SENT, false}, {PACKET_DELIVERED, false}}, false, 3},
    };
    for (const Row& r : rows) {
        SetUp();
        fill(r.layout, r.activeBusy);
        // States and the active pointer are copied before the snapshot. The pointer comparison
        // later checks that it is still the same packet, not merely an equal one.
        const auto before = statesOf(prot->tx_window());
        const auto activeBefore = prot->active_packet();

        vantri_prot_state s;
        prot->get_state(s);
        EXPECT_EQ(s.vantri_packets_to_send, r.toSend) << r.name;
        EXPECT_EQ(statesOf(prot->tx_window()), before) << r.name;
        EXPECT_EQ(prot->active_packet(), activeBefore) << r.name;
        // The read-only count has to be checked before Vantri_Packets_To_Send(), which may change
        // packet states and would spoil the comparisons above.
        EXPECT_EQ(prot->countPacketsToSend(), r.toSend) << r.name;
        // The engine's own count agrees (it may then queue a set-aside packet again).
        EXPECT_EQ(prot->Vantri_Packets_To_Send(), r.toSend) << r.name;
    }
}

TEST_F(Snapshot, AcknowledgementAfterASnapshotIsNotAnsweredWithARepeat)
{
    // In CRX with a station at hand a requeued packet could really go out, so its absence at the
    // end means something.
    prot->mutable_model()->dl_mode = vantri_mode_t::CRX;
    dev.stations = {FakeDevice::station(7)};
    // Iterator 0 was set aside while waiting; iterator 1 is awaited and its acknowledgement
    // covers both.
    fill({{PACKET_WAIT_ACK, false}, {PACKET_WAIT_ACK, true}}, false);
    const auto setAside = prot->tx_window()[0];
    const auto awaited = prot->tx_window()[1];
    // fill() sets only header and state, so the acknowledgement bookkeeping is added by hand.
    awaited->ack_group = 2;
    awaited->ack_expected = 1;
    setAside->ack_expected = 1;

    vantri_prot_state s;
    prot->get_state(s);
    // Had the snapshot queued this packet again, it would no longer be waiting here and the drain
    // below could send it a second time.
    ASSERT_EQ(setAside->state, PACKET_WAIT_ACK);

    QByteArray ack(8, '\0');
    ack[4] = 1;  // mask bit 0: iterator 0 arrived
    // The header's iterator 1 acknowledges the awaited packet itself, and the mask adds iterator
    // 0.
    receive(S | 1, ack);
    EXPECT_EQ(setAside->state, PACKET_DELIVERED);
    EXPECT_EQ(awaited->state, PACKET_DELIVERED);

    const size_t sentBefore = dev.sent.size();
    drainTasks();
    for (size_t i = sentBefore; i < dev.sent.size(); ++i) {
        const ultr_model& m = dev.sent[i].get_model();
        // Only data packets count as a repeat; a system packet may carry iterator 0 for its own
        // reasons.
        EXPECT_FALSE(!m.f_system && m.iterator == 0) << "iterator 0 went out again";
    }
}
