// Stations as the API lists them, and the user-settable station fields the API and
// outside systems may change. Pure functions: no engine, storage or log.
#include "json_man.h"

#include <QJsonArray>
#include <cmath>

#include "json_read.h"
#include "link_rules.h"

using namespace codec_json;

namespace {

// A position within 1e-7 degrees of zero was never reported; any other value, south of the
// equator or west of Greenwich included, is a real position.
QJsonValue coordinate(double degrees)
{
    // The absolute value keeps southern and western positions: -33.9 stays a number, while
    // 0.00000005 and -0.00000005 both become null. The limit itself, 1e-7, still counts as not
    // reported.
    return std::fabs(degrees) <= 1e-7 ? QJsonValue(QJsonValue::Null) : QJsonValue(degrees);
}

// Only the marker value becomes null; 0 and temperatures below it are real readings and stay
// numbers.
QJsonValue temperature(qint32 t)
{
    return t == bs_model::unknown_temperature ? QJsonValue(QJsonValue::Null) : QJsonValue(t);
}

// Channels by name in list order, where the publisher's records give numbers.
QJsonArray phyNames(const QList<vantri_phy_channel_t>& phys)
{
    QJsonArray a;
    for (vantri_phy_channel_t p : phys)
        a.append(station_phy_name(p));
    return a;
}

// Frequencies travel as decimal texts.
QJsonArray frequencyTexts(const QList<quint32>& freqs)
{
    // 868800000 is listed as "868800000"; the order of the list is kept.
    QJsonArray a;
    for (quint32 f : freqs)
        a.append(QString::number(f));
    return a;
}

} // namespace

// The full listing of a station: live state, radio setup, place and access flags. Values that were
// not reported appear as null under their key, whereas the SIM group is left out entirely.
template <>
QJsonObject JSONMan::toJson<bs_model>(const bs_model& s)
{
    QJsonObject o;
    // 64 bits hold every unsigned 32-bit id as a positive number: 3000000000 stays 3000000000,
    // where the publisher's record writes it as negative.
    o.insert(QStringLiteral("bs_id"), qint64(s.bs_id));
    o.insert(QStringLiteral("online_status"), qint64(s.online_status));
    o.insert(QStringLiteral("dl_status"), qint64(s.dl_status));
    o.insert(QStringLiteral("status_duration"), qint64(s.status_duration));
    o.insert(QStringLiteral("noise"), s.noise);
    o.insert(QStringLiteral("temperature"), temperature(s.temperature));
    o.insert(QStringLiteral("fpga_temperature"), temperature(s.fpga_temperature));
    o.insert(QStringLiteral("dl_aver_busyness"), s.dl_aver_busyness);
    o.insert(QStringLiteral("bs_state"), s.bs_state);
    o.insert(QStringLiteral("rev_list"), QJsonArray::fromStringList(QStringList(s.rev_list)));
    o.insert(QStringLiteral("hw_rev"), s.hw_rev);
    o.insert(QStringLiteral("ul_bitrates"), phyNames(s.ul_bitrates));
    o.insert(QStringLiteral("dl_bitrates"), phyNames(s.dl_bitrates));
    o.insert(QStringLiteral("ul_base_freqs"), frequencyTexts(s.ul_base_freqs));
    o.insert(QStringLiteral("dl_base_freqs"), frequencyTexts(s.dl_base_freqs));
    o.insert(QStringLiteral("last_hb_time"), qint32(link_rules::unixSeconds(s.last_hb_time)));
    o.insert(QStringLiteral("bs_type"), s.bs_type);
    o.insert(QStringLiteral("mode"), s.mode);
    o.insert(QStringLiteral("timezone_offset"), s.timezone_offset);
    o.insert(QStringLiteral("timezone"), s.timezone);
    // Latitude and longitude are judged separately, so one can be null while the other is a
    // number.
    o.insert(QStringLiteral("latitude"), coordinate(s.latitude));
    o.insert(QStringLiteral("longitude"), coordinate(s.longitude));
    o.insert(QStringLiteral("gps_lasttime"), qint32(link_rules::unixSeconds(s.gps_lasttime)));
    o.insert(QStringLiteral("address"), s.address);
    o.insert(QStringLiteral("comment"), s.comment);
    o.insert(QStringLiteral("ul_foreigh_access"), int(s.ul_foreigh_access));
    o.insert(QStringLiteral("dl_foreigh_access"), int(s.dl_foreigh_access));
    // The SIM number decides for all three keys; without one, signal strength and balance are not
    // listed either.
    if (!s.sim_number.isEmpty()) {
        o.insert(QStringLiteral("sim_number"), s.sim_number);
        o.insert(QStringLiteral("gsm_rssi"), double(s.gsm_rssi));
        o.insert(QStringLiteral("gsm_balance"), double(s.gsm_balance));
    }
    return o;
}

namespace {

// The user-settable fields by their keys: each one's field and how its value is set.
struct settable_field {
    // Matched exactly, case included, both when testing for presence and when reading.
    const char* key;
    // Combined by OR in stationFieldsNamed, so each row needs a bit of its own.
    station_fields field;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*set)(bs_model& s, const QJsonValue& v);
};

// The single list behind both fromJson and stationFieldsNamed: a row added here is applied and
// reported alike, so the two cannot drift apart. The access flags are reduced to 0 or 1, so a 5 is
// stored as 1.
const settable_field kSettable[] = {
    {"timezone_offset", station_field::timezone_offset, [](bs_model& s, const QJsonValue& v) { s.timezone_offset = toInt(v); }},
    {"timezone", station_field::timezone, [](bs_model& s, const QJsonValue& v) { s.timezone = toString(v); }},
    {"latitude", station_field::latitude, [](bs_model& s, const QJsonValue& v) { s.latitude = toDouble(v); }},
    {"longitude", station_field::longitude, [](bs_model& s, const QJsonValue& v) { s.longitude = toDouble(v); }},
    {"address", station_field::address, [](bs_model& s, const QJsonValue& v) { s.address = toString(v); }},
    {"comment", station_field::comment, [](bs_model& s, const QJsonValue& v) { s.comment = toString(v); }},
    {"ul_foreigh_access", station_field::ul_foreign_access,
     [](bs_model& s, const QJsonValue& v) { s.ul_foreigh_access = toInt(v) != 0 ? 1 : 0; }},
    {"dl_foreigh_access", station_field::dl_foreign_access,
     [](bs_model& s, const QJsonValue& v) { s.dl_foreigh_access = toInt(v) != 0 ? 1 : 0; }},
};

} // namespace

// Changes the caller's station in place. Only keys present in the object are applied, so
// {"comment": "x"} leaves every other field as it was, and keys outside the table are ignored.
template <>
void JSONMan::fromJson<bs_model>(const QJsonObject& o, bs_model& s)
{
    // Presence is what counts, not the value: a key holding null is still passed to its setter.
    for (const settable_field& f : kSettable)
        if (o.contains(QLatin1String(f.key)))
            f.set(s, o.value(QLatin1String(f.key)));
}

// Tells which fields fromJson would set from the same object, without setting them. An object with
// "latitude" and "longitude" gives those two bits joined; 0 means it names no settable field.
station_fields JSONMan::stationFieldsNamed(const QJsonObject& o)
{
    station_fields named = 0;
    for (const settable_field& f : kSettable)
        if (o.contains(QLatin1String(f.key)))
            named |= f.field;
    return named;
}
