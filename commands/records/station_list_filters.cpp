/*
 * Turns the keys of one request into a list of predicates and runs stations through them. The
 * constructor reads the request once, attributes first, then ranges, then position, and each
 * predicate keeps its own parsed value, so the JSON is not needed afterwards. A station is kept
 * only if every predicate accepts it, and the first refusal ends the test. The position rule comes
 * last, so a distance is computed, and the listener told, only for stations that passed the rest.
 */
#include "station_list_filters.h"

#include "command_params.h"
#include "gps_distance.h"

namespace {

bool has(const QJsonObject& data, const char* key)
{
    return params::present(data, QLatin1String(key));
}

// A present integer key: a whole number in the signed 32-bit range, any other value 0.
int intValue(const QJsonObject& data, const char* key)
{
    return params::int_if_present(data, QLatin1String(key), 0);
}

// A present bound: 32 bits given signed or unsigned, as the signed integer of those bits.
int bitsValue(const QJsonObject& data, const char* key)
{
    // Both -10 and 4294967286 come back as -10; the unsigned rules cast that to 4294967286 again.
    return static_cast<int>(params::uint32_or(data, QLatin1String(key), 0));
}

QString textValue(const QJsonObject& data, const char* key)
{
    return params::text_or(data, QLatin1String(key));
}

} // namespace

station_list_filters::station_list_filters(const QJsonObject& data, distance_listener distanceSeen_)
    : distanceSeen(std::move(distanceSeen_))
{
    addAttributeRules(data);
    addRangeRules(data);
    addPositionRule(data);
}

bool station_list_filters::keeps(const bs_model& station) const
{
    for (const rule& r : rules)
        if (!r(station))
            return false;
    return true;
}

void station_list_filters::addAttributeRules(const QJsonObject& data)
{
    if (has(data, "bs_type"))
        rules.push_back([v = textValue(data, "bs_type")](const bs_model& s) { return s.bs_type == v; });
    if (has(data, "mode"))
        rules.push_back([v = textValue(data, "mode")](const bs_model& s) { return s.mode == v; });
    if (has(data, "dl_status"))
        rules.push_back([v = intValue(data, "dl_status")](const bs_model& s) { return qint32(s.dl_status) == v; });
    if (has(data, "rev"))
        rules.push_back([v = textValue(data, "rev")](const bs_model& s) { return s.rev_list.contains(v); });
    if (has(data, "timezone"))
        rules.push_back([v = textValue(data, "timezone")](const bs_model& s) { return s.timezone == v; });
    if (has(data, "timezone_offset"))
        rules.push_back([v = intValue(data, "timezone_offset")](const bs_model& s) { return s.timezone_offset == v; });
    // Compared as on or off, not by number: a request for 1 also matches a station holding 2, and
    // a value of the wrong type, read as 0, asks for stations with the access off.
    if (has(data, "ul_foreigh_access"))
        rules.push_back([v = intValue(data, "ul_foreigh_access") != 0](const bs_model& s) {
            return (s.ul_foreigh_access != 0) == v;
        });
    if (has(data, "dl_foreigh_access"))
        rules.push_back([v = intValue(data, "dl_foreigh_access") != 0](const bs_model& s) {
            return (s.dl_foreigh_access != 0) == v;
        });
    // An empty text is contained in every string, so a key whose value reads as empty keeps every
    // station.
    if (has(data, "address_contains"))
        rules.push_back([v = textValue(data, "address_contains")](const bs_model& s) { return s.address.contains(v); });
    if (has(data, "comment_contains"))
        rules.push_back([v = textValue(data, "comment_contains")](const bs_model& s) { return s.comment.contains(v); });
}

void station_list_filters::addRangeRules(const QJsonObject& data)
{
    // The fields the station reports unsigned compare unsigned: a negative bound reads as a
    // large number.
    struct range {
        const char* key;
        std::function<bool(const bs_model&, int)> holds;
    };
    // With temperature_a 20 and temperature_b 30, a station at 20 is kept and one at 30 is
    // dropped. A status_duration_b of -1 becomes 4294967295 and keeps every shorter duration.
    const range ranges[] = {
        {"fpga_temperature_a", [](const bs_model& s, int v) { return s.fpga_temperature >= v; }},
        {"temperature_a", [](const bs_model& s, int v) { return s.temperature >= v; }},
        {"fpga_temperature_b", [](const bs_model& s, int v) { return s.fpga_temperature < v; }},
        {"temperature_b", [](const bs_model& s, int v) { return s.temperature < v; }},
        {"noise_a", [](const bs_model& s, int v) { return s.noise >= v; }},
        {"noise_b", [](const bs_model& s, int v) { return s.noise < v; }},
        {"status_duration_a", [](const bs_model& s, int v) { return s.status_duration >= quint32(v); }},
        {"status_duration_b", [](const bs_model& s, int v) { return s.status_duration < quint32(v); }},
        {"dl_aver_busyness_a", [](const bs_model& s, int v) { return quint32(s.dl_aver_busyness) >= quint32(v); }},
        {"dl_aver_busyness_b", [](const bs_model& s, int v) { return quint32(s.dl_aver_busyness) < quint32(v); }},
    };
    // The table dies with this call, so each rule takes its own copy of the comparison and the
    // bound.
    for (const range& r : ranges)
        if (has(data, r.key))
            rules.push_back([holds = r.holds, v = bitsValue(data, r.key)](const bs_model& s) { return holds(s, v); });
}

void station_list_filters::addPositionRule(const QJsonObject& data)
{
    // The three keys only work together: if one is absent, no position rule is added and the other
    // two are ignored.
    if (!has(data, "latitude") || !has(data, "longitude") || !has(data, "radius"))
        return;
    // Text that does not parse gives 0, so an unreadable radius keeps only stations at distance 0
    // or with a distance that is not a number.
    const float latitude = textValue(data, "latitude").toFloat();
    const float longitude = float(textValue(data, "longitude").toDouble());
    const float radius = textValue(data, "radius").toFloat();
    rules.push_back([this, latitude, longitude, radius](const bs_model& s) {
        // From point 0, 0 a station at 0, 1 is 111226.296875 m away: a radius of 111226 drops it,
        // 111227 keeps it.
        const float d = CalcGPSDistance(latitude, longitude, float(s.latitude), float(s.longitude));
        // Told before the decision, so it also hears of stations the radius then drops.
        if (distanceSeen)
            distanceSeen(s.bs_id, d);
        return !(d > radius);  // a distance or radius that is not a number keeps the station
    });
}
