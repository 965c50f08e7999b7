// Downlink cutting: one application request becomes transport packets in the transmit
// window; the request's verdict goes back to the device exactly once.
#include "clock.h"
#include "crc.h"
#include "logger.h"
#include "vantri_prot.h"

using namespace vantri_header;

namespace {

constexpr quint8 kFlagSystem = 0x80;
constexpr quint8 kFlagAck = 0x40;
constexpr int kMaxPacketPayload = 8;  // the transport packet, its CRC-16 and cipher cover 8 bytes

// Takes the raw number so that a request's value can be checked before it is cast to the phy enum.
// Both ranges include their end points.
bool isDownlinkPhy(qint32 phy)
{
    return (phy >= DL_PSK_200 && phy <= DL_PSK_FASTDL) || (phy >= DL_DBPSK_50_PROT_D && phy <= DL_DBPSK_25600_PROT_E);
}

} // namespace

// Gives the verdict for the open request and returns true only when this call ended it.
// Vantri_Resend_Pkt() relies on the result to decide whether it must start processing itself.
bool VantriProt::finishRequest(quint32 request_id, dlapp_model::DLAppStatus status)
{
    if (request_id == 0 || request_id != open_request)
        return false; // engine-made packet, or a request that has already ended
    // Cleared before the device is told, so a second verdict for the same id is ignored even if it
    // comes from within dl_finished().
    open_request = 0;
    ends_on_handover.reset();
    if (status == dlapp_model::dl_fault)
        dropQueuedOfRequest(request_id);
    dev->dl_finished(status);
    return true;
}

// Marks as lost what is still queued or waiting for an acknowledgement; packets in other states,
// such as delivered ones, keep their state.
void VantriProt::dropQueuedOfRequest(quint32 request_id)
{
    // Nothing of a failed request goes out afterwards.
    for (auto& p : vantri_TX_pktBuf) {
        if (!p || p->request_id != request_id)
            continue;
        if (p->state == PACKET_QUEUED || p->state == PACKET_QUEUED_AGAIN || p->state == PACKET_WAIT_ACK) {
            // The receive timer runs for the active packet, so it is stopped together with its
            // armed flag when that packet is given up.
            if (p == vantri_active_pkt && p->state == PACKET_WAIT_ACK) {
                rx_timer.stop();
                rx_timer_armed = false;
            }
            p->state = PACKET_LOST;
        }
    }
}

// Logs the reason and ends the open request as failed. The caller must still return by itself,
// since nothing here stops it from cutting packets.
bool VantriProt::refuseRequest(const char* reason)
{
    logLine(idPrefix() + QStringLiteral("\x1b[1;30m Tx failed: ") + QLatin1String(reason) + QStringLiteral("\x1b[0m"));
    finishRequest(open_request, dlapp_model::dl_fault);
    return false;
}

// Checks the request, cuts it into packets, arranges the acknowledgement and starts processing.
// Payload length and phy taken from the request are written into settings() and so stay in force
// for later requests; the request's own flags may be changed as well.
void VantriProt::Vantri_Send(dlapp_model& dl)
{
    // Every call starts one request, which ends exactly once through finishRequest().
    if (++last_request == 0)
        ++last_request;
    // Zero is skipped when the counter wraps, because request id 0 marks packets made by the
    // engine, which never receive a verdict.
    open_request = last_request;
    ends_on_handover.reset();
    // Remembers that this request carries a key, so that cutRequest() keeps its bytes out of the
    // packet description.
    secret_request = dl.placeholder.namesKey() ? open_request : 0;
    request_asks_ack = (dl.flags & kFlagAck) != 0;

    // The device does not listen.
    if (settings().dl_mode == vantri_mode_t::NRX || settings().dl_mode == vantri_mode_t::OFF) {
        ultr_model info;
        info.modem_id = dev->model().modem_id;
        info.time_detected = info.time_saved = tarvex::Clock::nowUtc();
        info.comment = QStringLiteral(" - TX failed: modem is NRX or OFF");
        info.type = EntryType::INFO;
        dev->emit_ulapp_out(info);
        refuseRequest("modem is NRX or OFF");
        return;
    }

    // Packet size asked for by the request; the transport packet carries at most 8 bytes.
    if (dl.max_payload_len != 0) {
        if (dl.max_payload_len >= 1 && dl.max_payload_len <= kMaxPacketPayload)
            settings().dl_payload_len = dl.max_payload_len;
        else
            log_operator(_logger(), DEBUG) << idPrefix() << " ignored max_payload_len " << dl.max_payload_len
                                           << ", packets carry 1 to 8 bytes";
    }
    // A stored length outside 1 to 8 becomes 8, not the nearest limit: 0 and 12 both give 8.
    if (settings().dl_payload_len < 1 || settings().dl_payload_len > kMaxPacketPayload)
        settings().dl_payload_len = kMaxPacketPayload;
    const int P = settings().dl_payload_len;
    const int n = dl.payload.size();
    const bool system = (dl.flags & kFlagSystem) != 0;

    // Room in the window.
    const int freeSlots = WINDOW - Vantri_Packets_To_Send();
    // A group's header can cost one packet beyond the rounded-up data, so n / P + 3 leaves at
    // least one slot spare. With n = 20 and P = 8, five free slots are required, while the
    // checksum form uses three.
    if ((n <= P && freeSlots < settings().dl_messages_per_ack + 3) || freeSlots < n / P + 3) {
        refuseRequest("buffer is full");
        return;
    }

    // The group forms carry the length in one byte (plus one for the checksum form).
    const bool group = !system && n > P;
    const bool crcForm = dev->model().vantri_ver >= 4;
    const int headerBytes = crcForm ? 3 : 2;
    // The checksum form stores n + 1 in its length byte, so 254 is the largest n that fits. System
    // requests are not split and must fit one packet.
    if ((system && n > kMaxPacketPayload) || (group && n > (crcForm ? 254 : 255))) {
        refuseRequest("payload is too long");
        return;
    }
    // The whole group header must fit the first packet, or P - h0 in cutRequest() would be
    // negative. With P equal to the header size, the first packet carries no message bytes.
    if (group && P < headerBytes) {
        refuseRequest("packet too small for a group");
        return;
    }

    // Downlink phy and handshake.
    if (dl.dl_phy != dlapp_model::no_phy) {
        if (isDownlinkPhy(dl.dl_phy))
            settings().dl_phy = static_cast<vantri_phy_channel_t>(dl.dl_phy);
        else
            log_operator(_logger(), DEBUG) << idPrefix() << " ignored unknown downlink phy " << dl.dl_phy;
    }
    settings().handshake_mode = settings().dl_messages_per_ack != 0 ? vantri_prot_model::HANDSHAKE_SIMPLE
                                                                    : vantri_prot_model::HANDSHAKE_NONE;
    // From version 5 on, zero messages per acknowledgement switches the request's acknowledgement
    // off; older versions still honour the flag.
    if (settings().dl_messages_per_ack == 0 && dev->model().vantri_ver >= 5)
        dl.flags &= static_cast<quint8>(~kFlagAck);
    const bool ack = (dl.flags & kFlagAck) != 0;
    // Set again because the flag may just have been cleared.
    request_asks_ack = ack;

    // Packets.
    std::vector<packet_ptr> pkts;
    if (!cutRequest(dl, n, ack, pkts)) {
        for (const auto& p : pkts)
            Vantri_TxPacket_Free(p); // a request cut short never goes out in part
        refuseRequest("can't allocate memory");
        return;
    }

    // Acknowledgement request.
    if (ack)
        requestAcknowledgement(pkts, system, !group);
    else
        finishRequest(open_request, dlapp_model::dl_success);

    // Without an acknowledgement the request has already been reported as successful at this
    // point, but its packets are still queued, since only a fault drops them.
    Vantri_Force_process();
}

// Chooses the form by size: a system packet as given, a short message with a length byte, an exact
// fit without one, or a group. Packets are added to out as they are allocated, so after a false
// result the caller can free those already made.
bool VantriProt::cutRequest(const dlapp_model& dl, int n, bool ack, std::vector<packet_ptr>& out)
{
    const int P = settings().dl_payload_len;
    const bool system = (dl.flags & kFlagSystem) != 0;
    const QByteArray& data = dl.payload;

    // The counter runs on in full width, and only its low five bits go into the header.
    auto nextIter = [this]() {
        const quint8 it = vantri_state.UL_iter & ITER;
        ++vantri_state.UL_iter;
        return it;
    };
    auto allocate = [&](int size, quint8 header) -> packet_ptr {
        auto p = Vantri_AllocateTxPkt(static_cast<quint8>(size), dl.station_id, static_cast<quint32>(dl.frequency));
        if (!p)
            return nullptr;
        p->frame.header = header;
        p->ack_expected = ack ? 1 : 0;
        p->priority = system ? PRIO_HIGHEST : static_cast<quint32>(dl.priority);
        p->request_id = open_request;
        out.push_back(p);
        return p;
    };

    if (system) {
        // A system packet borrows the current iterator without advancing it, so the next data
        // packet uses the same number.
        auto p = allocate(n, static_cast<quint8>(SYS | (vantri_state.UL_iter & ITER)));
        if (!p)
            return false;
        p->frame.payload = data;
    } else if (n < P) {
        auto p = allocate(n + 1, static_cast<quint8>(SYS | nextIter()));
        if (!p)
            return false;
        // Five bytes with P = 8 make a six-byte packet starting with 0x85, the form that uplink
        // assembly also reads for short messages.
        p->frame.payload[0] = char(0x80 + n);
        p->frame.payload.replace(1, n, data);
    } else if (n == P) {
        auto p = allocate(n, nextIter());
        if (!p)
            return false;
        p->frame.payload = data;
    } else {
        // The version test and header sizes must match those in Vantri_Send(), whose checks
        // guarantee that the header fits and the length byte does not overflow.
        const bool crcForm = dev->model().vantri_ver >= 4;
        const int h0 = crcForm ? 3 : 2;
        auto first = allocate(P, static_cast<quint8>(SYS | MULTI | nextIter()));
        if (!first)
            return false;
        QByteArray& fp = first->frame.payload;
        if (crcForm) {
            fp[0] = char(0x02);
            fp[1] = char(n + 1);
            // The checksum covers the whole message, not just the part in this packet.
            fp[2] = char(CRC8(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<uint8_t>(n)));
        } else {
            fp[0] = char(0x05);
            fp[1] = char(n);
        }
        fp.replace(h0, P - h0, data.left(P - h0));
        // For n = 20 and P = 8 in the checksum form, the first packet takes 5 bytes, then come 8
        // from offset 5 and 7 from offset 13. The final part keeps MULTI too.
        for (int offset = P - h0; offset < n;) {
            const int size = qMin(P, n - offset);
            auto p = allocate(size, static_cast<quint8>(MULTI | nextIter()));
            if (!p)
                return false;
            p->frame.payload = data.mid(offset, size);
            offset += size;
        }
    }

    out.front()->description = QStringLiteral(" - \x1b[1;36m")
        + (secret_request != 0 ? QStringLiteral("<key withheld>") : QString::fromLatin1(data.toHex().toUpper()))
        + QStringLiteral("\x1b[0m, %1 bytes").arg(n);
    out.back()->placeholder = dl.placeholder.text();
    // Packets become sendable only once all of them exist, so a failed allocation leaves none
    // queued.
    for (const auto& p : out)
        p->state = PACKET_QUEUED;
    return true;
}

// Puts ACK on the last packet and stores in ack_group how many packets the answer covers, counting
// earlier ones sent without asking. unacked_count carries that number from one request to the
// next.
void VantriProt::requestAcknowledgement(std::vector<packet_ptr>& pkts, bool system, bool single)
{
    const packet_ptr& last = pkts.back();
    if (system) {
        last->frame.header |= ACK;
        last->ack_group = static_cast<quint8>(unacked_count + 1);
        unacked_count = 0;
    } else if (single) {
        const quint8 covered = static_cast<quint8>(unacked_count + 1);
        const quint32 every = settings().dl_messages_per_ack == 0 ? 1 : static_cast<quint32>(settings().dl_messages_per_ack);
        // UL_iter has already moved past this packet. With every = 4, counter values 1 to 3 leave
        // packets unasked; at 4 this packet asks and covers all four. Zero was replaced by 1
        // above, which avoids a division by zero.
        if (vantri_state.UL_iter % every == 0) {
            last->frame.header |= ACK;
            last->ack_group = covered;
            unacked_count = 0;
        } else {
            // A later acknowledgement covers this packet; the request ends once it has gone out.
            unacked_count = covered;
            ends_on_handover = last;
        }
    } else {
        last->frame.header |= ACK;
        // Three packets after two unacknowledged ones give a group of 5.
        last->ack_group = static_cast<quint8>(pkts.size() + unacked_count);
        unacked_count = 0;
    }
}

// Queues a system packet of type 0x04 that reuses the acknowledged packet's iterator and leaves
// UL_iter alone. Without a free slot the command is silently dropped.
void VantriProt::Vantri_Send_Clear_Cmd(quint8 it)
{
    auto p = Vantri_AllocateTxPkt(8, 0, 0);
    if (!p)
        return;
    p->frame.payload = QByteArray(8, '\0');
    p->frame.payload[0] = char(0x04);
    p->frame.header = static_cast<quint8>(SYS | (it & ITER));
    p->state = PACKET_NEED_TO_SEND_RIGHT_NOW;
    p->description = QStringLiteral(" - OK, node clears DL history");
}
