/*
 * Turns stored records into the JSON rows of query answers, one function per kind of record. The
 * helpers above them fix the shared conventions for times, hexadecimal text and numbers that are
 * not finite. Unsigned 32-bit values are widened to 64 bits so that they stay positive. Groups of
 * values that were never stored, such as SIM data or a position, are left out of the row instead
 * of being filled with zeros.
 */
#include "stored_records_json.h"

#include <QDateTime>
#include <QString>
#include <cmath>
#include <limits>

namespace {

// A position within this of zero was never reported.
constexpr double kNoPosition = std::numeric_limits<double>::epsilon();

// JSON has no way to write NaN or infinity. Zero and negative values are finite and pass
// unchanged.
QJsonValue finite_or_null(double v)
{
    return std::isfinite(v) ? QJsonValue(v) : QJsonValue(QJsonValue::Null);
}

// The validity test comes first so that a time never set gives a plain 0.
qint64 unix_seconds(const QDateTime& t)
{
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

// The cast to double comes before the division, since an integer division would drop the
// milliseconds: 1700000000250 ms gives 1700000000.25.
double unix_seconds_with_ms(const QDateTime& t)
{
    return t.isValid() ? double(t.toMSecsSinceEpoch()) / 1000.0 : 0.0;
}

// Two digits per byte; empty input gives an empty text, not null.
QString upper_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

// Judged by the latitude, as storage keeps it 0 unless a fix was stored; a southern one is
// as real as a northern one.
bool has_position(double latitude)
{
    // The absolute value makes -33.9 count as a position just as 33.9 does.
    return std::fabs(latitude) > kNoPosition;
}

} // namespace

QJsonObject stored_message_json(const ultr_model& m)
{
    QJsonObject o;
    o.insert(QStringLiteral("modem_id"), qint64(m.modem_id));
    o.insert(QStringLiteral("bs_id"), qint64(m.station_id));
    o.insert(QStringLiteral("iter"), qint64(m.iterator));
    // An empty payload reads as null here, whereas a downlink row writes it as an empty text.
    o.insert(QStringLiteral("payload"), m.payload.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(upper_hex(m.payload)));
    o.insert(QStringLiteral("snr"), finite_or_null(double(m.snr)));
    o.insert(QStringLiteral("rssi"), finite_or_null(double(m.rssi)));
    // Going through quint32 first keeps the bits of a negative value: -1 is written as 4294967295.
    // A direct cast to qint64 would carry the sign over.
    o.insert(QStringLiteral("freq"), qint64(quint32(m.freq)));
    o.insert(QStringLiteral("time_detected"), unix_seconds(m.time_detected));
    o.insert(QStringLiteral("time_saved"), unix_seconds(m.time_saved));
    // The same two instants again, still in seconds but with the milliseconds as a fraction.
    o.insert(QStringLiteral("time_detected_ms"), unix_seconds_with_ms(m.time_detected));
    o.insert(QStringLiteral("time_saved_ms"), unix_seconds_with_ms(m.time_saved));
    o.insert(QStringLiteral("phy"), int(m.phy));
    o.insert(QStringLiteral("type"), int(m.type));
    o.insert(QStringLiteral("comment"), m.comment);
    return o;
}

// Both forms share the keys up to "phy"; after that a row has either the measurements or the
// acknowledgement flag, never both.
QJsonObject stored_downlink_json(const dlapp_model& d, downlink_row_form form)
{
    QJsonObject o;
    o.insert(QStringLiteral("tag_id"), d.tag_id);
    o.insert(QStringLiteral("posted_time"), unix_seconds(d.posted_time));
    o.insert(QStringLiteral("posted_time_ms"), unix_seconds_with_ms(d.posted_time));
    o.insert(QStringLiteral("status"), qint32(d.status));
    o.insert(QStringLiteral("modem_id"), qint64(d.modem_id));
    o.insert(QStringLiteral("bs_id"), qint64(d.station_id));
    o.insert(QStringLiteral("payload"), upper_hex(d.payload));
    // The low six bits of the flags are the phy number and bit 6 the acknowledgement request:
    // flags 0x4A give phy 10 and, in the status form, ACK 1.
    o.insert(QStringLiteral("phy"), int(d.flags & 0x3f));
    if (form == downlink_row_form::list) {
        o.insert(QStringLiteral("noise"), d.noise);
        o.insert(QStringLiteral("snr"), d.snr);  // a measured SNR below 0 dB is a real value
    } else {
        o.insert(QStringLiteral("ACK"), int((d.flags >> 6) & 1));
    }
    return o;
}

// Temperatures are written as stored, without the null that the station list uses for an unknown
// one.
QJsonObject station_history_json(const bs_history& h)
{
    QJsonObject o;
    o.insert(QStringLiteral("bs_id"), qint64(h.bs_id));
    o.insert(QStringLiteral("last_hb_time"), unix_seconds(h.last_hb_time));
    o.insert(QStringLiteral("temperature"), h.temperature);
    o.insert(QStringLiteral("fpga_temperature"), h.fpga_temperature);
    o.insert(QStringLiteral("bs_state"), h.bs_state);
    o.insert(QStringLiteral("noise"), h.noise);
    o.insert(QStringLiteral("dl_status"), h.dl_status);
    o.insert(QStringLiteral("dl_busyness"), h.dl_busyness);
    o.insert(QStringLiteral("dl_aver_busyness"), h.dl_aver_busyness);
    o.insert(QStringLiteral("max_power"), h.max_power);
    o.insert(QStringLiteral("max_duty_cycle"), h.max_duty_cycle);
    // Written as the number 1 or 0, not as a JSON true or false.
    o.insert(QStringLiteral("lbt"), h.lbt ? 1 : 0);
    if (!h.sim_number.isEmpty()) {
        o.insert(QStringLiteral("sim_number"), h.sim_number);
        o.insert(QStringLiteral("balance"), finite_or_null(double(h.balance)));
        o.insert(QStringLiteral("rssi"), finite_or_null(double(h.rssi)));
    }
    // The latitude decides for all three keys, so a longitude of exactly 0 is still written when
    // the latitude is a real one.
    if (has_position(h.latitude)) {
        o.insert(QStringLiteral("latitude"), finite_or_null(h.latitude));
        o.insert(QStringLiteral("longitude"), finite_or_null(h.longitude));
        o.insert(QStringLiteral("gps_lasttime"), unix_seconds(h.gps_lasttime));
    }
    return o;
}

QJsonObject station_stats_json(const bs_stats& s)
{
    QJsonObject o;
    o.insert(QStringLiteral("bs_id"), qint64(s.bs_id));
    o.insert(QStringLiteral("ts"), unix_seconds(s.ts));
    // Like the four counts below, reinterpreted as unsigned before widening, so a value with the
    // top bit set stays positive.
    o.insert(QStringLiteral("period"), qint64(quint32(s.period)));
    o.insert(QStringLiteral("ul_total"), qint64(quint32(s.ul_total)));
    o.insert(QStringLiteral("ul_modems_total"), qint64(quint32(s.ul_modems_total)));
    o.insert(QStringLiteral("ul_aver_rssi"), s.ul_aver_rssi);
    o.insert(QStringLiteral("aver_noise"), s.aver_noise);
    o.insert(QStringLiteral("dl_total"), qint64(quint32(s.dl_total)));
    o.insert(QStringLiteral("dl_modems_total"), qint64(quint32(s.dl_modems_total)));
    o.insert(QStringLiteral("dl_aver_power"), s.dl_aver_power);
    o.insert(QStringLiteral("dl_busyness"), finite_or_null(double(s.dl_busyness)));
    return o;
}
