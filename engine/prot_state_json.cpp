/*
 * Turns a snapshot of the protocol state into JSON for both packet windows, the active packet, the
 * counters and the number of packets to send. protStateJson assembles the object; window cells and
 * the active packet both go through protPacketJson, so a packet has the same fields wherever it
 * appears. The state is only read.
 */
#include "prot_state_json.h"

#include <QJsonArray>

#include "vantri_prot.h"

namespace {

QJsonArray windowJson(const std::vector<vantri_packet_ptr>& window)
{
    QJsonArray cells;
    // The array has WINDOW cells whatever the vector's size: a missing or null entry becomes a
    // free cell, and entries past WINDOW are left out. A free cell carries just state and index,
    // so a reader must not expect the packet fields there.
    for (int i = 0; i < VantriProt::WINDOW; ++i) {
        const vantri_packet_ptr packet = i < int(window.size()) ? window[size_t(i)] : nullptr;
        QJsonObject slot = packet ? protPacketJson(*packet)
                                  : QJsonObject{{QStringLiteral("state"), VantriProt::statetoString(PACKET_FREE)}};
        slot.insert(QStringLiteral("index"), i);
        cells.append(slot);
    }
    return cells;
}

QJsonObject countersJson(const vantri_counters_t& c)
{
    // Each counter keeps the range of its own width.
    return QJsonObject{
        {QStringLiteral("UL_total"), qint32(c.UL_total)},
        {QStringLiteral("UL_iter"), qint32(c.UL_iter)},
        {QStringLiteral("DL_total"), qint32(c.DL_total)},
        {QStringLiteral("DL_iter"), qint32(c.DL_iter)},
        {QStringLiteral("aver_rx_snr"), int(c.aver_rx_snr)},
        {QStringLiteral("aver_tx_snr"), int(c.aver_tx_snr)},
        {QStringLiteral("success_total"), int(c.success_total)},
        {QStringLiteral("fault_total"), int(c.fault_total)},
        {QStringLiteral("last_rssi"), int(c.last_rssi)},
        {QStringLiteral("UL_rating"), int(c.UL_rating)},
        {QStringLiteral("DL_rating"), int(c.DL_rating)},
    };
}

} // namespace

QJsonObject protPacketJson(const vantri_transport_packet_t& packet)
{
    const quint8 h = packet.frame.header;
    // Three characters with fixed places, a dash marking a clear bit: system and multi without ack
    // gives S-M.
    const QString flags = QStringLiteral("%1%2%3")
                              .arg(vantri_header::is_sys(h) ? QLatin1Char('S') : QLatin1Char('-'))
                              .arg(vantri_header::is_ack(h) ? QLatin1Char('A') : QLatin1Char('-'))
                              .arg(vantri_header::is_multi(h) ? QLatin1Char('M') : QLatin1Char('-'));
    // The payload is uppercase hex, two digits a byte: bytes 0x0a 0xff become 0AFF, and an empty
    // payload an empty string.
    return QJsonObject{
        {QStringLiteral("ITER"), int(vantri_header::iter(h))},
        {QStringLiteral("FLAGS"), flags},
        {QStringLiteral("payload"), QString::fromLatin1(packet.frame.payload.toHex().toUpper())},
        {QStringLiteral("state"), VantriProt::statetoString(packet.state)},
    };
}

// A null active packet is rendered from a default-constructed one, so it still has all the packet
// fields, unlike a free window cell.
QJsonObject protStateJson(const vantri_prot_state& state)
{
    // The engine never leaves the active packet empty; a snapshot without one shows a free packet.
    const QJsonObject active = state.vantri_active_pkt ? protPacketJson(*state.vantri_active_pkt)
                                                       : protPacketJson(vantri_transport_packet_t());
    return QJsonObject{
        {QStringLiteral("vantri_RX_pktBuf"), windowJson(state.vantri_RX_pktBuf)},
        {QStringLiteral("vantri_TX_pktBuf"), windowJson(state.vantri_TX_pktBuf)},
        {QStringLiteral("vantri_active_pkt"), active},
        {QStringLiteral("vantri_state"), countersJson(state.vantri_state)},
        {QStringLiteral("vantri_packets_to_send"), qint64(state.vantri_packets_to_send)},
    };
}
