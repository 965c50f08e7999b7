// Uplink JSON of the base stations: the raw form ("msg_vantri_*": header byte and phy number,
// station as bs_id) and the named form (every other "msg_*": split flags, phy by name,
// station as station_id). Missing or mistyped keys read as their defaults; nothing is rejected.
#include "json_man.h"

#include "clock.h"
#include "json_read.h"
#include "link_rules.h"

using namespace codec_json;

namespace {

void decodeRaw(const QJsonObject& o, const QString& type, ultr_model& m)
{
    m.generation = link_rules::rawGeneration(type);
    m.station_id = toUInt32Bits(o.value(QLatin1String("bs_id")));
    m.modem_id = toUInt32Bits(o.value(QLatin1String("modem_id")));
    m.phy = link_rules::phyOf(toInt(o.value(QLatin1String("phy"))));

    const qint32 flags = toInt(o.value(QLatin1String("flags")));
    if (m.generation == 2) {
        // Only the header byte exists on the air; the raw form keeps its low 8 bits.
        m.crypto_flags = quint32(flags) & 0xFFu;
        m.crypto_iter = toUInt32Bits(o.value(QLatin1String("crypto_iter")));
        m.crypto_mic = toUInt32Bits(o.value(QLatin1String("crypto_mic")));
    } else {
        link_rules::applyHeaderFlags(m, flags);
    }
}

void decodeNamed(const QJsonObject& o, const QString& type, ultr_model& m)
{
    m.generation = link_rules::namedGeneration(type);
    m.station_id = toUInt32Bits(o.value(QLatin1String("station_id")));
    m.modem_id = toUInt32Bits(o.value(QLatin1String("modem_id")));
    const QJsonValue phy = o.value(QLatin1String("ul_phy"));
    m.phy = phy.isUndefined() ? UL_DBPSK_50_PROT_C : ultr::vantri_fhy_from_str(toString(phy));

    if (m.generation == 2) {
        m.crypto_flags = toUInt32Bits(o.value(QLatin1String("crypto_flags")));
        m.crypto_iter = toUInt32Bits(o.value(QLatin1String("crypto_iter")));
        m.crypto_mic = toUInt32Bits(o.value(QLatin1String("crypto_mic")));
    } else {
        m.f_ack = toInt(o.value(QLatin1String("f_ack"))) != 0;
        m.f_multi = toInt(o.value(QLatin1String("f_multi"))) != 0;
        m.f_system = toInt(o.value(QLatin1String("f_system"))) != 0;
        m.iterator = toUInt32Bits(o.value(QLatin1String("iterator")));
    }
    m.crc_external = toUInt32Bits(o.value(QLatin1String("crc_external")));
}

} // namespace

template <>
ultr_model JSONMan::fromJson<ultr_model>(const QJsonObject& o)
{
    ultr_model m;
    const QString type = toString(o.value(QLatin1String("msg_type")));
    if (type.startsWith(QLatin1String("msg_vantri")))
        decodeRaw(o, type, m);
    else
        decodeNamed(o, type, m);

    m.payload = link_rules::hexBytes(toString(o.value(QLatin1String("payload"))));
    m.freq = toInt(o.value(QLatin1String("freq_channel")));
    m.crc_internal = toUInt32Bits(o.value(QLatin1String("crc_internal")));
    m.rssi = float(toDouble(o.value(QLatin1String("signal_rssi"))));
    m.snr = float(toDouble(o.value(QLatin1String("signal_snr"))));
    m.time_detected = link_rules::detectionTime(toDouble(o.value(QLatin1String("time_detected"))));
    m.time_saved = tarvex::Clock::nowUtc();
    return m;
}
