#pragma once
// The transport packet of the Vantri protocol as the device's protocol engine keeps it: the
// header byte, the packet on the air, one slot of the receive or transmit window with its
// state, and the engine's counters. Window slots, the active-packet pointer and API snapshots
// share one record through shared pointers.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <memory>

// The header byte of every transport packet.
namespace vantri_header {
constexpr quint8 SYS = 0x80;    // system packet: payload byte 0 is the system packet type
constexpr quint8 ACK = 0x40;    // acknowledgement requested
constexpr quint8 MULTI = 0x20;  // part of a multi-packet group, or "more data follows"
constexpr quint8 ITER = 0x1F;   // 5-bit iterator

constexpr quint8 iter(quint8 header) { return header & ITER; }
constexpr bool is_sys(quint8 header) { return (header & SYS) != 0; }
constexpr bool is_ack(quint8 header) { return (header & ACK) != 0; }
constexpr bool is_multi(quint8 header) { return (header & MULTI) != 0; }
} // namespace vantri_header

enum vantri_packet_state_t : quint32 {
    PACKET_FREE = 0,
    PACKET_ALLOCATED = 1,
    PACKET_QUEUED = 2,
    PACKET_QUEUED_AGAIN = 3,
    PACKET_TX = 4,
    PACKET_SENT = 5,
    PACKET_SENT_NOACKED = 6,
    PACKET_RECEIVED = 7,
    PACKET_DELIVERED = 8,
    PACKET_LOST = 9,
    PACKET_PROCESSING = 10,
    PACKET_PROCESSED = 11,
    PACKET_SKIPPED = 12,
    PACKET_REC_AND_SENT = 13,
    PACKET_WAIT_ACK = 16,
    PACKET_GOT_DL = 17,
    PACKET_DL_TIMEOUT = 18,
    PACKET_NEED_TO_SEND_RIGHT_NOW = 19,
    PACKET_WAIT_FOR_EXTRA_PACKETS = 20,
    PACKET_CLEARED = 21,
};

// Sending priorities of a downlink packet.
enum vantri_priority_t : quint32 { PRIO_LOWEST = 0, PRIO_LOW = 1, PRIO_MEDIUM = 2, PRIO_HIGH = 3, PRIO_HIGHEST = 4 };

// The packet on the air: header byte and payload (normally 8 bytes).
struct vantri_pfy_packet_t {
    quint8 header = 0;
    QByteArray payload = QByteArray(8, '\0');

    bool operator==(const vantri_pfy_packet_t& o) const { return header == o.header && payload == o.payload; }
};

// One slot of a packet window.
struct vantri_transport_packet_t {
    vantri_packet_state_t state = PACKET_FREE;
    quint32 ack_expected = 0;  // the application request asked for an acknowledgement
    quint8 retries = 0;
    // Bits 0-5: packets the acknowledgement of this one covers (itself and earlier unacked
    // ones); bit 7: re-armed as the carrier of a resend.
    quint8 ack_group = 0;
    quint8 payload_len = 0;
    vantri_pfy_packet_t frame;
    QString description;       // protocol-log text shown when the packet is sent
    QDateTime expires = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    bool too_late = false;     // answers an uplink more than 69999 ms old: never send
    QString placeholder;
    quint32 station_id = 0;    // 0: chosen by the task timer
    quint32 priority = PRIO_LOW;
    quint32 frequency = 0;     // Hz; 0: computed by the device
    bool lowest_speed_try = false;
    // The application request this packet belongs to (0: made by the engine itself). A
    // verdict is only ever given for the request in process, so a late or stray packet
    // can never end another request.
    quint32 request_id = 0;

    quint8 iter() const { return vantri_header::iter(frame.header); }
    bool is_sys() const { return vantri_header::is_sys(frame.header); }
    bool has_ack() const { return vantri_header::is_ack(frame.header); }
    bool is_multi() const { return vantri_header::is_multi(frame.header); }
    // First payload byte (the system packet type), 0 when the payload is empty.
    quint8 type() const { return frame.payload.isEmpty() ? 0 : static_cast<quint8>(frame.payload.at(0)); }
};

using vantri_packet_ptr = std::shared_ptr<vantri_transport_packet_t>;

// The engine's counters. UL fields count the engine's own transmissions (downlinks), DL
// fields what it receives (uplinks), as on the device side of the protocol.
struct vantri_counters_t {
    quint32 UL_total = 0;      // never counted
    quint32 UL_iter = 0;       // next downlink iterator
    quint32 DL_total = 0;      // uplinks parsed
    quint32 DL_iter = 0;       // iterator of the last uplink stored in the receive window
    quint8 aver_rx_snr = 0;    // never set
    quint8 aver_tx_snr = 0;    // never set
    qint16 success_total = 0;  // downlink packets acknowledged
    qint16 fault_total = 0;    // downlink repetitions and time-outs
    qint16 last_rssi = 0;      // never set
    quint8 UL_rating = 0;      // never set
    quint8 DL_rating = 0;      // never set
};
