/*
 * Builds the messages a test base station publishes, as bytes ready for a broker. For an uplink, a
 * caller takes the checksum of the plain bytes, enciphers them, packs the header flags, and hands
 * all three to the JSON or the protocol-buffer builder, which sends the payload as hex text in
 * both forms. The heartbeat is built apart from that path. Nothing here keeps state between calls.
 */
#include "station_sim.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include "complex_message.pb.h"

namespace stationsim {

uint8_t crc8maxim(const QByteArray& data)
{
    // Works from the low bit up, so the polynomial 0x31 appears bit-reversed as 0x8C. The single
    // byte 0x01 gives 0x5E; empty data gives 0.
    uint8_t crc = 0;
    for (char c : data) {
        uint8_t byte = static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // Taken before the shift, which discards the low bit it depends on.
            const bool mix = (crc ^ byte) & 1;
            crc >>= 1;
            if (mix)
                crc ^= 0x8C;
            byte >>= 1;
        }
    }
    return crc;
}

static uint32_t le32(const uint8_t* p)
{
    // Each byte is widened first, since shifting a promoted int left by 24 could reach its sign
    // bit. Bytes 01 23 45 67 read as 0x67452301.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void xteaEncrypt64(uint8_t block[8], const uint8_t key16[16])
{
    const uint32_t k[4] = {le32(key16), le32(key16 + 4), le32(key16 + 8), le32(key16 + 12)};
    uint32_t v0 = le32(block), v1 = le32(block + 4), sum = 0;
    const uint32_t delta = 0x9E3779B9;
    for (int i = 0; i < 64; ++i) {
        // The first half uses the sum before delta is added and the second half the sum after it,
        // so these three statements cannot be reordered. In the first cycle they pick key words 0
        // and 3. Overflow wraps modulo 2^32, as the cipher needs.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    putLe32(block, v0);
    putLe32(block + 4, v1);
}

QByteArray rev4Cipher(const QByteArray& plain, const Key* key)
{
    if (!key)
        return plain;
    // With a key, plain must hold at least 8 bytes; bytes past the eighth stay as they are. Work
    // goes on a copy, so the caller's bytes do not change.
    QByteArray out = plain;
    auto* b = reinterpret_cast<uint8_t*>(out.data());
    xteaEncrypt64(b, key->data());
    xteaEncrypt64(b, key->data() + 16);
    return out;
}

int headerFlags(bool system, bool ack, bool multi, int iterator)
{
    // The iterator wraps at 32: 37 with only ack set gives 0x45.
    return (system ? 0x80 : 0) | (ack ? 0x40 : 0) | (multi ? 0x20 : 0) | (iterator & 0x1F);
}

QByteArray jsonUplinkD(quint32 modemId, quint32 stationId, int flags, const QByteArray& payload, uint8_t crc,
                       double timeDetected)
{
    QJsonObject o{{"msg_type", "msg_vantri_d"},
                  {"bs_id", static_cast<int>(stationId)},
                  {"modem_id", static_cast<int>(modemId)},
                  {"phy", 21},
                  {"flags", flags},
                  {"payload", QString::fromLatin1(payload.toHex().toUpper())},
                  {"freq_channel", 868775000},
                  {"crc_internal", crc},
                  {"signal_rssi", -110.5},
                  {"signal_snr", 12.0},
                  {"time_detected", timeDetected}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray binaryUplinkD(quint32 modemId, quint32 stationId, int flags, const QByteArray& payload, uint8_t crc,
                         double timeDetected)
{
    binary_struct::ComplexMessage m;
    m.set_type(binary_struct::MsgPl);
    binary_struct::Payload* p = m.mutable_payload();
    p->set_msg_type("msg_vantri_d");
    p->set_bs_id(static_cast<int>(stationId));
    p->set_modem_id(static_cast<int>(modemId));
    p->set_phy(21);
    p->set_flags(flags);
    p->set_payload(payload.toHex().toUpper().toStdString());
    p->set_freq_channel(868775000);
    p->set_crc_internal(crc);
    p->set_signal_rssi(-111);
    p->set_signal_snr(11);
    p->set_time_detected(timeDetected);
    // The serialized bytes can contain zeros, so the length is passed on explicitly.
    const std::string bytes = m.SerializeAsString();
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

QByteArray jsonHeartbeat(quint32 stationId, qint64 timePublished)
{
    // The publish time is narrowed to int, so it must be in seconds; current milliseconds would
    // not fit.
    QJsonObject o{
        {"msg_type", "beat_vantri_e"},
        {"bs_id", static_cast<int>(stationId)},
        {"bs_type", "TEST"},
        {"bs_state", 0},
        {"temperature", 21},
        {"time_published", static_cast<int>(timePublished)},
        {"receiver",
         QJsonObject{{"bands", QJsonArray{QJsonObject{{"ul_freq_plan", 0}, {"ul_bitrates", QJsonArray{20, 21}},
                                                      {"noise", -130}}}},
                     {"ul_base_freqs", QJsonArray{868775000}}}},
        {"transmitter",
         QJsonObject{{"enabled", true},
                     {"busyness", 0},
                     {"busyness_aver", 0},
                     {"max_power", 27},
                     {"max_duty_cycle", 100},
                     {"dl_base_freqs", QJsonArray{446000000}},
                     {"bands", QJsonArray{QJsonObject{{"dl_freq_plan", 8}, {"dl_bitrates", QJsonArray{0, 1}}}}}}},
        {"bs_revisions", QJsonObject{{"fpga_rev", 1}, {"belvo_rev", "b1"}, {"ax_rev", "1.0.10"}}}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

double nowSeconds()
{
    // Dividing by a double keeps the milliseconds as a fraction: 1500 becomes 1.5.
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

} // namespace stationsim
