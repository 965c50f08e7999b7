// The engine object, its packet windows and the small operations over them.
#include "vantri_prot.h"

#include <QTimerEvent>

#include "clock.h"
#include "hex_id.h"
#include "logger.h"

using namespace vantri_header;

namespace {

// PACKET_SENT_NOACKED is left out on purpose: whether such a packet still holds the window depends
// on the active packet, which firstPendingTxOffset checks itself.
bool needsSending(vantri_packet_state_t s)
{
    return s == PACKET_QUEUED || s == PACKET_QUEUED_AGAIN || s == PACKET_WAIT_ACK
        || s == PACKET_NEED_TO_SEND_RIGHT_NOW;
}

} // namespace

// The receive time starts at the epoch, so DRX_dev_online is false until an uplink has been
// recorded. The active packet starts as an object, not null, because the window methods read its
// state without a null check.
VantriProt::VantriProt(VantriDevicePort* d, QObject* parent)
    : QObject(parent)
    , dev(d)
    , last_rx_time(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC))
    , vantri_active_pkt(std::make_shared<vantri_transport_packet_t>())
    , tasks_timer(this)
    , rx_timer(this)
    , extra_timer(this)
    , clear_timer(this)
{
    // The packet trace is only worth building when the protocol log writes INFORM lines
    // somewhere (the shipped default sends it to the null device).
    trace_enabled = _vantrilogger().enabled(INFORM);
}

void VantriProt::timerEvent(QTimerEvent* e)
{
    // takeEvent tells whether the event belongs to that timer, so at most one handler runs per
    // event. An event of none of the four goes on to QObject.
    if (tasks_timer.takeEvent(e))
        Vantri_ProcessTasks();
    else if (rx_timer.takeEvent(e))
        Vantri_Receive_Timeout();
    else if (extra_timer.takeEvent(e))
        Vantri_Wait_Extra_Handler();
    else if (clear_timer.takeEvent(e))
        Vantri_Wait_Clear_Handler();
    else
        QObject::timerEvent(e);
}

bool VantriProt::dl_free()
{
    // This is more than a question: the count may put a waiting packet back in the queue, which is
    // why the method isn't const.
    return Vantri_Packets_To_Send() == 0;
}

bool VantriProt::DRX_dev_online() const
{
    // The limit is exclusive: an uplink 20000 ms ago still counts as online, one 20001 ms ago
    // doesn't.
    return tarvex::Clock::nowMs() - last_rx_time.toMSecsSinceEpoch() < DRX_ONLINE_MS;
}

QString VantriProt::statetoString(vantri_packet_state_t state)
{
    switch (state) {
    case PACKET_FREE: return QStringLiteral("PACKET_FREE");
    case PACKET_ALLOCATED: return QStringLiteral("PACKET_ALLOCATED");
    case PACKET_QUEUED: return QStringLiteral("PACKET_QUEUED");
    case PACKET_QUEUED_AGAIN: return QStringLiteral("PACKET_QUEUED_AGAIN");
    case PACKET_TX: return QStringLiteral("PACKET_TX");
    case PACKET_SENT: return QStringLiteral("PACKET_SENT");
    case PACKET_SENT_NOACKED: return QStringLiteral("PACKET_SENT_NOACKED");
    case PACKET_RECEIVED: return QStringLiteral("PACKET_RECEIVED");
    case PACKET_DELIVERED: return QStringLiteral("PACKET_DELIVERED");
    case PACKET_LOST: return QStringLiteral("PACKET_LOST");
    case PACKET_PROCESSING: return QStringLiteral("PACKET_PROCESSING");
    case PACKET_PROCESSED: return QStringLiteral("PACKET_PROCESSED");
    case PACKET_SKIPPED: return QStringLiteral("PACKET_SKIPPED");
    case PACKET_REC_AND_SENT: return QStringLiteral("PACKET_REC_AND_SENT");
    case PACKET_WAIT_ACK: return QStringLiteral("PACKET_WAIT_ACK");
    case PACKET_GOT_DL: return QStringLiteral("PACKET_GOT_DL");
    case PACKET_DL_TIMEOUT: return QStringLiteral("PACKET_DL_TIMEOUT");
    case PACKET_NEED_TO_SEND_RIGHT_NOW: return QStringLiteral("PACKET_NEED_TO_SEND_RIGHT_NOW");
    case PACKET_WAIT_FOR_EXTRA_PACKETS: return QStringLiteral("PACKET_WAIT_FOR_EXTRA_PACKETS");
    // Any value without a case of its own, not just the cleared state, gets this text.
    default: return QStringLiteral("PACKET_CLEARED");
    }
}

void VantriProt::get_state(vantri_prot_state& state) const
{
    // The assignment fills only the settings part of the snapshot, its base class; the engine's
    // own fields follow one by one.
    static_cast<vantri_prot_model&>(state) = settings();
    state.vantri_RX_pktBuf = vantri_RX_pktBuf;
    state.vantri_TX_pktBuf = vantri_TX_pktBuf;
    state.vantri_active_pkt = vantri_active_pkt;
    state.vantri_state = vantri_state;
    state.vantri_packets_to_send = countPacketsToSend();
}

VantriProt::packet_ptr VantriProt::Vantri_AllocateTxPkt(quint8 len, quint32 station_id, quint32 frequency)
{
    // The next slot to write is also the oldest in the ring, so only this one has to be checked to
    // know whether there is room. With tx_head at 33 it is slot 1. tx_head wraps from 255 to 0
    // without disturbing the order, as 256 is a multiple of 32.
    packet_ptr& slot = vantri_TX_pktBuf.slot(tx_head & ITER);
    if (slot) {
        // A packet that still has to go out or awaits its acknowledgement must not be overwritten.
        // One sent without acknowledgement blocks the slot only while the active packet isn't
        // free. Callers get null then, and tx_head stays where it was.
        const auto s = slot->state;
        if (s == PACKET_QUEUED || s == PACKET_QUEUED_AGAIN || s == PACKET_WAIT_ACK
            || s == PACKET_NEED_TO_SEND_RIGHT_NOW
            || (s == PACKET_SENT_NOACKED && vantri_active_pkt->state != PACKET_FREE))
            return nullptr; // the window is full
    }
    // A new object is made instead of reusing the old one, so whoever still holds the previous
    // packet of this slot doesn't see it change.
    auto pkt = std::make_shared<vantri_transport_packet_t>();
    pkt->state = PACKET_ALLOCATED;
    pkt->payload_len = len;
    pkt->frame.header = 0;
    pkt->frame.payload = QByteArray(len, '\0');
    pkt->station_id = station_id;
    pkt->frequency = frequency;
    slot = pkt;
    ++tx_head;
    return pkt;
}

VantriProt::packet_ptr VantriProt::Vantri_AllocateRxPkt(quint8 header, quint8 len)
{
    const auto a = vantri_active_pkt->state;
    // Replacing the active packet only ends the wait for it; the packet itself stays in the
    // transmit ring. Since it is no longer the active one, Vantri_GetQueuedTXPkt and
    // Vantri_Packets_To_Send will turn its PACKET_WAIT_ACK into PACKET_QUEUED_AGAIN.
    if (a == PACKET_QUEUED || a == PACKET_QUEUED_AGAIN || a == PACKET_WAIT_ACK)
        vantri_active_pkt = std::make_shared<vantri_transport_packet_t>();
    const quint8 slot = iter(header);
    auto pkt = std::make_shared<vantri_transport_packet_t>();
    pkt->frame.payload = QByteArray(len, '\0');
    // The uplink's iterator picks the slot, so a packet from 32 iterators earlier is replaced.
    // DL_iter moves along with it, and both the acknowledgement mask and the duplicate check start
    // from there.
    vantri_RX_pktBuf.slot(slot) = pkt;
    vantri_state.DL_iter = slot;
    pkt->state = PACKET_ALLOCATED;
    pkt->payload_len = len;
    pkt->frame.header = header;
    return pkt;
}

void VantriProt::Vantri_TxPacket_Free(const packet_ptr& pkt)
{
    // Packets are compared by pointer, not content. The slot becomes empty but tx_head doesn't
    // move, so the scans have to step over gaps.
    for (auto& slot : vantri_TX_pktBuf)
        if (slot == pkt)
            slot.reset();
}

void VantriProt::Vantri_RxPacket_Free(const packet_ptr& pkt)
{
    for (auto& slot : vantri_RX_pktBuf)
        if (slot == pkt)
            slot.reset();
}

void VantriProt::Vantri_Clear_TX_Buffer()
{
    for (auto& slot : vantri_TX_pktBuf)
        slot.reset();
    // A fresh object takes the place of the active packet, as other methods read its state
    // unchecked. tx_head is kept, and numbering goes on from there.
    vantri_active_pkt = std::make_shared<vantri_transport_packet_t>();
}

void VantriProt::Vantri_Clear_RX_Buffer(int it)
{
    for (auto& p : vantri_RX_pktBuf) {
        if (!p)
            continue;
        // A negative argument clears every packet. Otherwise the packet with that iterator is set
        // to PACKET_RECEIVED whatever its state was, and so can still count in the acknowledgement
        // mask. The packets stay in their slots; only their states change.
        p->state = (it >= 0 && p->iter() == it) ? PACKET_RECEIVED : PACKET_CLEARED;
    }
}

void VantriProt::Vantri_Clear_All_Processed_RX_Packets()
{
    for (auto& p : vantri_RX_pktBuf)
        if (p && p->state == PACKET_PROCESSED)
            p->state = PACKET_CLEARED;
}

void VantriProt::Vantri_Mark_Lost_All_Unacked()
{
    // Once marked lost, these packets neither hold the window nor are found by
    // Vantri_GetSentTXPkt_By_Iter.
    for (auto& p : vantri_TX_pktBuf)
        if (p && p->state == PACKET_SENT_NOACKED)
            p->state = PACKET_LOST;
}

vantri_packet_state_t VantriProt::Vantri_Current_Pkt_state() const
{
    return vantri_active_pkt->state;
}

quint8 VantriProt::Vantri_Get_TX_Iter() const
{
    return vantri_state.UL_iter & ITER;
}

quint8 VantriProt::Vantri_Calc_Packets_With_State(quint8 state) const
{
    quint8 n = 0;
    for (const auto& p : vantri_TX_pktBuf)
        if (p && p->state == state)
            ++n;
    return n;
}

quint8 VantriProt::Vantri_Calc_Queued_Sys_Packets_With_Type(quint8 type) const
{
    quint8 n = 0;
    for (const auto& p : vantri_TX_pktBuf) {
        if (!p || !p->is_sys() || p->type() != type)
            continue;
        // Packets already sent and still unacknowledged count as well, so a caller can see that a
        // command of this type is under way and not just waiting in the queue.
        const auto s = p->state;
        if (s == PACKET_QUEUED || s == PACKET_QUEUED_AGAIN || s == PACKET_SENT_NOACKED
            || s == PACKET_WAIT_ACK || s == PACKET_NEED_TO_SEND_RIGHT_NOW)
            ++n;
    }
    return n;
}

// Three passes give the priority: urgent packets, then repeats, then the rest, each oldest first.
// If the ring holds, from old to new, PACKET_QUEUED, PACKET_QUEUED_AGAIN and
// PACKET_NEED_TO_SEND_RIGHT_NOW, the newest is returned first. Null means nothing is to be sent.
VantriProt::packet_ptr VantriProt::Vantri_GetQueuedTXPkt()
{
    // Oldest first: tx_head & 0x1F is the oldest slot of the ring.
    for (int i = 0; i < WINDOW; ++i) {
        const auto& p = vantri_TX_pktBuf[(tx_head + i) & ITER];
        if (p && p->state == PACKET_NEED_TO_SEND_RIGHT_NOW)
            return p;
    }
    for (int i = 0; i < WINDOW; ++i) {
        const auto& p = vantri_TX_pktBuf[(tx_head + i) & ITER];
        if (p && p->state == PACKET_QUEUED_AGAIN)
            return p;
    }
    for (int i = 0; i < WINDOW; ++i) {
        const auto& p = vantri_TX_pktBuf[(tx_head + i) & ITER];
        if (!p)
            continue;
        if (p->state == PACKET_QUEUED)
            return p;
        // A packet waiting for an acknowledgement that nobody awaits any more would stay there for
        // good, so it is queued again and returned in its turn among the new ones.
        if (p->state == PACKET_WAIT_ACK && p != vantri_active_pkt) {
            p->state = PACKET_QUEUED_AGAIN;
            return p;
        }
    }
    return nullptr;
}

VantriProt::packet_ptr VantriProt::Vantri_GetSentTXPkt_By_Iter(quint8 it) const
{
    // The scan runs from the newest slot, tx_head + 31, to the oldest. If two packets carry the
    // same iterator, the one sent later is found.
    for (int i = WINDOW - 1; i >= 0; --i) {
        const auto& p = vantri_TX_pktBuf[(tx_head + i) & ITER];
        if (!p || p->iter() != (it & ITER))
            continue;
        const auto s = p->state;
        if (s != PACKET_SENT && s != PACKET_SENT_NOACKED && s != PACKET_DELIVERED && s != PACKET_WAIT_ACK)
            continue;
        // Application packets always qualify, system packets only with these types. Another system
        // packet with the same iterator is passed over and the search goes on to older slots.
        const quint8 t = p->type();
        if (!p->is_sys() || t == 0x02 || t == 0x05 || t == 0x06 || t >= 0x80)
            return p;
    }
    return nullptr;
}

int VantriProt::firstPendingTxOffset() const
{
    for (int i = 0; i < WINDOW; ++i) {
        const auto& p = vantri_TX_pktBuf[(tx_head + i) & ITER];
        if (!p)
            continue;
        const auto s = p->state;
        // A packet sent without acknowledgement is pending only while the active packet isn't
        // free, the same condition under which Vantri_AllocateTxPkt refuses its slot.
        if (needsSending(s) || (s == PACKET_SENT_NOACKED && vantri_active_pkt->state != PACKET_FREE))
            return i;
    }
    return -1;
}

quint8 VantriProt::countPacketsToSend() const
{
    const int first = firstPendingTxOffset();
    // The result is the distance from the oldest pending packet to the end of the ring, not a
    // count of pending packets: an offset of 29 gives 3, even if slots 30 and 31 are empty or
    // finished.
    return first < 0 ? 0 : static_cast<quint8>(WINDOW - first);
}

quint8 VantriProt::Vantri_Packets_To_Send()
{
    const int first = firstPendingTxOffset();
    if (first < 0)
        return 0;
    // A packet still waiting for an acknowledgement that is no longer the one awaited goes
    // out again.
    const auto& p = vantri_TX_pktBuf[(tx_head + first) & ITER];
    if (p->state == PACKET_WAIT_ACK && p != vantri_active_pkt)
        p->state = PACKET_QUEUED_AGAIN;
    return static_cast<quint8>(WINDOW - first);
}

quint32 VantriProt::Vantri_Get_RX_ACK_Mask() const
{
    const quint32 it = vantri_state.DL_iter;
    quint32 mask = 0;
    for (int k = 0; k <= 30; ++k) {
        // Bit k stands for the iterator k + 1 before the latest. With DL_iter at 5, bit 0 is slot
        // 4 and bit 5 wraps round to slot 31. The 31 bits cover all slots but that of DL_iter
        // itself.
        const auto& p = vantri_RX_pktBuf[(it - 1 - k) & ITER];
        if (!p || (p->state != PACKET_RECEIVED && p->state != PACKET_PROCESSED))
            continue;
        const bool flagged = p->has_ack() || p->is_multi();
        // A packet that asks for an acknowledgement or is part of a multi-packet message counts in
        // any case. Without those flags, a system packet counts if its type is below 0x80, an
        // application packet only if the settings have two or more uplinks share an
        // acknowledgement.
        const bool counts = p->is_sys() ? (flagged || p->type() < 0x80)
                                        : (flagged || settings().ul_messages_per_ack >= 2);
        if (counts)
            mask |= 1u << k;
    }
    return mask;
}

bool VantriProt::Vantri_Check_RX_Packet_Duplicate(const vantri_pfy_packet_t& frame, quint8) const
{
    // Only the packet received last is compared, by header and payload. The check has to come
    // before Vantri_AllocateRxPkt for the same frame, which replaces what DL_iter points to.
    const auto& p = vantri_RX_pktBuf[vantri_state.DL_iter & ITER];
    return p && p->frame.header == frame.header && p->frame.payload == frame.payload;
}

void VantriProt::debugAllPackets() const
{
    for (int i = 0; i < WINDOW; ++i) {
        const auto& p = vantri_TX_pktBuf[(tx_head + i) & ITER];
        if (!p)
            continue;
        QString state;
        switch (p->state) {
        case PACKET_QUEUED:
        case PACKET_QUEUED_AGAIN:
        case PACKET_SENT_NOACKED:
        case PACKET_WAIT_ACK:
        case PACKET_NEED_TO_SEND_RIGHT_NOW: state = statetoString(p->state); break;
        // States outside the pending ones are logged as plain numbers.
        default: state = QStringLiteral("State:%1").arg(p->state);
        }
        log_operator(_logger(), DEBUG) << "Zavis in  " << state;
    }
}

quint32 VantriProt::VANTRI_PhyToDL_Delay(vantri_phy_channel_t phy) const
{
    // The table set follows the retry setting, which is read on each call, so a changed setting
    // applies from the next timing asked for.
    return phy_timings::dl_delay(phy, phy_timings::table_set_for_retries(settings().dl_num_of_retries));
}

quint32 VantriProt::VANTRI_PhyToUL_ListenTime(vantri_phy_channel_t phy) const
{
    return phy_timings::ul_listen_time(phy, phy_timings::table_set_for_retries(settings().dl_num_of_retries));
}

quint32 VantriProt::VANTRI_PhyToWaitClearTime() const
{
    // Unlike the two timings above, this one depends on the downlink and the uplink phy together.
    return phy_timings::wait_clear_time(settings().dl_phy, settings().ul_phy,
                                        phy_timings::table_set_for_retries(settings().dl_num_of_retries));
}

quint32 VantriProt::rearm_time() const
{
    return phy_timings::rearm_time(settings().dl_phy);
}

QString VantriProt::idPrefix() const
{
    const quint32 id = dev->model().modem_id;
    return protocolLogId(id);
}

void VantriProt::logLine(const QString& text) const
{
    log_operator(_vantrilogger(), INFORM) << text;
}

void register_vantri_prot_state_meta_type()
{
    // Qt needs the type registered before it can carry it through a queued connection, so this has
    // to run before a snapshot is sent between threads.
    qRegisterMetaType<vantri_prot_state>("vantri_prot_state");
}
