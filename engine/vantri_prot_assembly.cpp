// Uplink message assembly: finds one complete message in the receive window (a single
// packet or a multi-packet group), cuts it out, checks a group's CRC-8 and hands the
// application message to the device.
#include "crc.h"
#include "device_catalogues.h"
#include "logger.h"
#include "vantri_prot.h"

using namespace vantri_header;

namespace {

// Group starts carry 2 header bytes before their 6 message bytes; offsets assume 8-byte packets.
constexpr int kTransportPayload = 8;
constexpr int kGroupStartBytes = 6;
constexpr int kMaxGroupPackets = 31;

} // namespace

// Tries the slots in turn as a possible message start, beginning just after the last stored uplink
// and wrapping through ITER, and returns the first packet of the first complete message. *count
// and *length are reset for each start, so after a nullptr result they only hold leftovers of the
// last attempt.
VantriProt::packet_ptr VantriProt::Vantri_Get_QueuedRXPkt(quint8* count, quint16* length)
{
    for (quint32 start = vantri_state.DL_iter + 1; start <= vantri_state.DL_iter + 2 * WINDOW; ++start) {
        const quint8 s = start & ITER;
        *count = 0;
        *length = 0;
        int expected = 0;
        bool complete = false;
        for (int k = 0; k < WINDOW && !complete; ++k) {
            const packet_ptr& p = vantri_RX_pktBuf[(s + k) & ITER];
            if (!p || p->state != PACKET_RECEIVED)
                break;
            if (*count == 0) {
                *count = 1;
                if (p->is_multi() && p->is_sys() && (p->type() == 0x02 || p->type() == 0x05)) {
                    // The cast keeps lengths above 127 from turning negative. For type 0x02 the
                    // length includes the CRC byte. A start packet never completes a group alone;
                    // the loop goes on to the next slot.
                    expected = static_cast<quint8>(p->frame.payload.at(1));
                    *length = static_cast<quint16>(p->payload_len - 2);
                    continue;
                }
                if (p->is_multi() && !p->is_sys() && settings().ul_messages_per_ack < 2)
                    break; // a group part without its start
                *length = p->payload_len;
                // A message of one packet. With two or more messages per acknowledgement, a MULTI
                // packet without SYS also ends up here instead of being taken for a stray group
                // part.
                p->state = PACKET_PROCESSING;
                complete = true;
                continue;
            }
            *count += 1;
            *length = static_cast<quint16>(*length + p->payload_len);
            if (!p->is_multi())
                break;
            // The closing packet may bring more bytes than announced, so the sum is cut back: with
            // 13 announced, the start gives 6, a full second packet makes 14, and *length becomes
            // 13.
            if (*length >= expected) {
                *length = static_cast<quint16>(expected);
                p->state = PACKET_PROCESSING;
                complete = true;
            } else if (*count >= kMaxGroupPackets) {
                break;
            }
        }
        if (!complete)
            continue;
        const packet_ptr& last = vantri_RX_pktBuf[(s + *count - 1) & ITER];
        if (last && last->state == PACKET_PROCESSING)
            return vantri_RX_pktBuf[s];
    }
    return nullptr;
}

// Returns the message as hex, or the mismatch text when a group's CRC fails; an empty string means
// that nothing was delivered or that the delivered message had no bytes.
QString VantriProt::Vantri_ProcessRxPackets(ultr& ul)
{
    const int P = settings().ul_payload_len;
    if (P != kTransportPayload) {
        log_operator(_logger(), DEBUG) << idPrefix() << " Uplink assembly refused: payload length per packet "
                                       << P << " is not " << kTransportPayload;
        return QString();
    }

    quint8 count = 0;
    quint16 length = 0;
    const packet_ptr first = Vantri_Get_QueuedRXPkt(&count, &length);
    if (!first)
        return QString();
    const quint8 s = first->iter();

    QByteArray message;
    if (first->is_sys() && first->type() >= 0x80) {
        // Short system message: the length is in byte 0.
        const int n = (first->type() & 0x7F) % P;
        // Type 0x83 gives 3, so payload bytes 1 to 3 are the message; the modulo keeps the length
        // between 0 and 7.
        message = first->frame.payload.mid(1, n);
        first->state = PACKET_PROCESSED;
    } else {
        QByteArray buffer(count * P, '\0');
        int remaining = length;
        for (int k = 0; k < count; ++k) {
            const packet_ptr& p = vantri_RX_pktBuf[(s + k) & ITER];
            if (k == 0 && count > 1) {
                buffer.replace(0, kGroupStartBytes, p->frame.payload.mid(2, kGroupStartBytes));
                remaining -= kGroupStartBytes;
            } else {
                const int n = qBound(0, qMin(remaining, P), p->frame.payload.size());
                // The start packet filled only bytes 0 to 5, so later packets land two bytes
                // early: k = 1 at 6, k = 2 at 14.
                const int offset = count > 1 ? k * P - 2 : 0;
                buffer.replace(offset, n, p->frame.payload.left(n));
                remaining -= n;
            }
            // Leaving PACKET_RECEIVED keeps the next search from finding the same message again.
            // This happens before the CRC check, so a damaged group is used up too.
            p->state = (p->has_ack() && count > 1) ? PACKET_CLEARED : PACKET_PROCESSED;
        }
        if (first->is_sys() && first->type() == 0x02) {
            const quint8 crc = static_cast<quint8>(buffer.at(0));
            const QByteArray data = length > 1 ? buffer.mid(1, length - 1) : QByteArray();
            const quint8 computed = CRC8(reinterpret_cast<const uint8_t*>(data.constData()),
                                         static_cast<uint8_t>(data.size()));
            if (computed != crc) {
                // A damaged group never reaches the device; the receive window is cleared relative
                // to the current uplink's iterator instead.
                Vantri_Clear_RX_Buffer(static_cast<int>(ul.get_model().iterator & ITER));
                return QStringLiteral("Group ULAPP CRC mismatch(") + QString::fromLatin1(data.toHex().toUpper())
                    + QStringLiteral("), CRC=%1").arg(computed);
            }
            message = data;
        } else {
            message = buffer.left(length);
        }
    }

    ultr_model record = ul.get_model();
    // In a multiport device the first message byte names the protocol, which is set before the
    // message is handed over.
    if (dev->model().protocol == multiport_protocol_name() && !message.isEmpty())
        dev->set_multiport_protocol(ZelkorProtocolIDToString(static_cast<quint8>(message.at(0))));
    record.payload = message;
    // Radio data comes from the device's previous-uplink values, replacing what the copied model
    // held.
    record.station_id = dev->get_prev_ul_bs();
    record.snr = static_cast<float>(dev->get_prev_ul_snr());
    record.rssi = static_cast<float>(dev->get_prev_ul_rssi());
    record.freq = dev->get_prev_ul_freq();
    record.type = EntryType::ULAPP;
    dev->emit_ulapp_out(record);
    return QString::fromLatin1(message.toHex().toUpper());
}
