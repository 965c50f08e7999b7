/*
 * Turns uplinks, heartbeats and downlink statuses, each with its device's model, into the JSON
 * that API clients read. The uplink and heartbeat writers are templates over the object they fill,
 * so toJson and toJsonText share one list of members, and both writers start with put_common. For
 * a multiport device the protocol name comes from the message or a separate device field instead
 * of the device's own protocol.
 */
#include "api_client_json.h"

#include <QDateTime>
#include <cmath>
#include <limits>

#include "device_catalogues.h"
#include "json_object_text.h"
#include "phy.h"

namespace {

// The rate every normalised SNR refers to: 50 bit/s.
constexpr vantri_phy_channel_t kReferencePhy = UL_DBPSK_50_PROT_C;

// JSON has no form for NaN or infinity, so such a reading becomes null and its member stays
// present.
QJsonValue finite_or_null(double v)
{
    return std::isfinite(v) ? QJsonValue(v) : QJsonValue(QJsonValue::Null);
}

// A float truncated toward zero, when the result fits a signed 32-bit integer.
QJsonValue truncated_or_null(float v)
{
    // NaN compares false with both limits below, so without this test it would reach the integer
    // cast.
    if (!std::isfinite(v))
        return QJsonValue::Null;
    // Compared as a double, which holds both limits exactly; as a float the upper limit 2147483647
    // would round to 2147483648 and let that value through to an undefined cast. Truncation goes
    // toward zero: -7.9 gives -7.
    const double t = std::trunc(static_cast<double>(v));
    if (t < std::numeric_limits<qint32>::min() || t > std::numeric_limits<qint32>::max())
        return QJsonValue::Null;
    return QJsonValue(static_cast<qint32>(t));
}

// Unix seconds; 0 for a time that was never set.
qint64 unix_seconds(const QDateTime& t)
{
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

// uplink_protocol() and put_uplink() must both decide by this test: the byte read as a protocol id
// is the same one that is cut from the payload.
bool is_multiport(const vantri_dev_model& d)
{
    return d.protocol == multiport_protocol_name();
}

// A station without an entry in bs_data gives 0, which a reader cannot tell from a stored 0.
qint32 station_tz(const vantri_dev_model& d, quint32 station_id)
{
    const auto it = d.bs_data.constFind(station_id);
    return it == d.bs_data.constEnd() ? 0 : it->bs_tz;
}

// What "ul_app" and "ul_hb" share: the signal, the station and the device's downlink state.
// Each message is written once as members of an Object: a QJsonObject or a JsonObjectText.
template <class Object>
void put_common(Object& o, quint32 modem_id, quint32 station_id, float snr, float rssi, qint64 iterator,
                const QDateTime& detected, const QDateTime& saved, vantri_phy_channel_t phy,
                const vantri_dev_model& d)
{
    o.insert(QStringLiteral("modem_id"), static_cast<qint32>(modem_id));
    o.insert(QStringLiteral("station_id"), static_cast<qint32>(station_id));
    o.insert(QStringLiteral("snr"), normalised_snr(snr, phy));
    o.insert(QStringLiteral("rssi"), truncated_or_null(rssi));
    // Only the low five bits go out, so the value stays within 0 to 31: 37 is written as 5.
    o.insert(QStringLiteral("iterator"), static_cast<qint32>(iterator & 0x1f));
    o.insert(QStringLiteral("time_detected"), unix_seconds(detected));
    o.insert(QStringLiteral("time_saved"), unix_seconds(saved));
    o.insert(QStringLiteral("phy"), packet_phy_name(phy));
    o.insert(QStringLiteral("dl_phy"), packet_phy_name(d.prot_model.dl_phy));
    o.insert(QStringLiteral("hw_type"), d.hw_type);
    o.insert(QStringLiteral("bs_tz"), station_tz(d, station_id));
    o.insert(QStringLiteral("last_dl_bs"), static_cast<qint64>(d.last_dl_bs));
    o.insert(QStringLiteral("last_success_dl_ts"), unix_seconds(d.last_success_dl_time));
    o.insert(QStringLiteral("last_dl_bs_busyness"), static_cast<qint64>(d.last_dl_bs_busyness));
    o.insert(QStringLiteral("last_dl_bs_aver_busyness"), static_cast<qint64>(d.last_dl_bs_aver_busyness));
}

} // namespace

// The reduction is added before truncating, so both fractions count: 2.6 and 3.6 give 6, not 5. A
// sum that is not finite gives null.
QJsonValue normalised_snr(float snr, vantri_phy_channel_t phy)
{
    return truncated_or_null(phy_snr_reduction(phy, kReferencePhy) + snr);
}

QString uplink_protocol(const ultr_model& m, const vantri_dev_model& d)
{
    if (!is_multiport(d))
        return d.protocol;
    // An empty payload is looked up as id 0. The cast keeps a byte above 127 positive where char
    // is signed: 0x9C is 156, not -100.
    const quint8 id = m.payload.isEmpty() ? 0 : static_cast<quint8>(m.payload.at(0));
    return ZelkorProtocolIDToString(id);
}

// A heartbeat record is not consulted here, so a multiport device's name comes from the field
// stored in its model.
QString heartbeat_protocol(const vantri_dev_model& d)
{
    return is_multiport(d) ? d.multiport_protocol : d.protocol;
}

// The protocol recorded with the status wins; the device's own is used only when that one is
// empty.
QString dl_status_protocol(const dlapp_model& r, const vantri_dev_model& d)
{
    return r.protocol.isEmpty() ? d.protocol : r.protocol;
}

namespace {

template <class Object>
void put_uplink(Object& o, const ultr_model& m, const vantri_dev_model& d)
{
    o.insert(QStringLiteral("msg_type"), QStringLiteral("ul_app"));
    put_common(o, m.modem_id, m.station_id, m.snr, m.rssi, m.iterator, m.time_detected, m.time_saved, m.phy, d);
    o.insert(QStringLiteral("protocol"), uplink_protocol(m, d));
    // Leaves out the id byte that uplink_protocol() has read: bytes 05 A1 B2 go out as "A1B2". An
    // empty payload stays empty, since mid() past the end returns nothing.
    const QByteArray payload = is_multiport(d) ? m.payload.mid(1) : m.payload;
    o.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex().toUpper()));
    // The member is present only on a mismatch, so a reader must take its absence as false.
    if (d.tz_mismatch != 0)
        o.insert(QStringLiteral("tz_mismatch"), true);
    o.insert(QStringLiteral("dl_mode"), vantri_str_from_mode(d.prot_model.dl_mode));
}

template <class Object>
void put_heartbeat(Object& o, const hb_model& h, const vantri_dev_model& d)
{
    o.insert(QStringLiteral("msg_type"), QStringLiteral("ul_hb"));
    put_common(o, h.modem_id, h.station_id, h.snr, h.rssi, h.iterator, h.time_detected, h.time_saved, h.phy, d);
    o.insert(QStringLiteral("protocol"), heartbeat_protocol(d));
    o.insert(QStringLiteral("temperature"), finite_or_null(static_cast<double>(h.temperature)));
    o.insert(QStringLiteral("voltage"), finite_or_null(static_cast<double>(h.voltage)));
    o.insert(QStringLiteral("aver_dl_snr"), static_cast<int>(h.aver_dl_snr));
    o.insert(QStringLiteral("aver_ul_snr"), static_cast<int>(h.aver_ul_snr));
    o.insert(QStringLiteral("noise"), static_cast<int>(h.noise));
    o.insert(QStringLiteral("tx_pwr"), static_cast<int>(h.tx_pwr));
}

} // namespace

QJsonDocument toJson(const ultr_model& m, const vantri_dev_model& d)
{
    QJsonObject o;
    put_uplink(o, m, d);
    return QJsonDocument(o);
}

QJsonDocument toJson(const hb_model& h, const vantri_dev_model& d)
{
    QJsonObject o;
    put_heartbeat(o, h, d);
    return QJsonDocument(o);
}

QByteArray toJsonText(const ultr_model& m, const vantri_dev_model& d)
{
    JsonObjectText o;
    put_uplink(o, m, d);
    return o.toJson();
}

QByteArray toJsonText(const hb_model& h, const vantri_dev_model& d)
{
    JsonObjectText o;
    put_heartbeat(o, h, d);
    return o.toJson();
}

// The members are added in stages: four for every status, then the type, then the station, then
// the signal values, so which ones are present depends on the status.
QJsonObject dl_status_json(const dlapp_model& r, const vantri_dev_model& d, int instance_id)
{
    QJsonObject o;
    o.insert(QStringLiteral("modem_id"), static_cast<qint32>(r.modem_id));
    o.insert(QStringLiteral("status_id"), r.tag_id);
    o.insert(QStringLiteral("dl_phy"), packet_phy_name(d.prot_model.dl_phy));
    o.insert(QStringLiteral("instance_id"), instance_id);
    const QString status = dl_status_text(r.status);
    // A status without a text ends here, and the object goes back without msg_type.
    if (status.isEmpty())
        return o;
    o.insert(QStringLiteral("msg_type"), status);
    // Other statuses carry no bs_id, rather than a zero or null one.
    if (r.status == dlapp_model::dl_success || r.status == dlapp_model::dl_fault)
        o.insert(QStringLiteral("bs_id"), static_cast<qint32>(r.station_id));
    if (r.status == dlapp_model::dl_success) {
        o.insert(QStringLiteral("snr"), r.snr);
        o.insert(QStringLiteral("noise"), r.noise);
        // The phy is in the low six bits of flags; the mask removes the higher ones before the
        // cast, so 0x45 gives 5.
        o.insert(QStringLiteral("phy"), packet_phy_name(static_cast<vantri_phy_channel_t>(r.flags & 0x3f)));
    }
    return o;
}
