/*
 * Decides for one station at a time whether a list request keeps it. The constructor stores the
 * request and parses the position once; keeps() reads the other keys from the stored request on
 * each call and returns at the first condition that fails. The distance test comes last, so the
 * listener hears only of stations that passed the rest.
 */
#include "station_list_filters.h"

#include "command_params.h"
#include "gps_distance.h"

namespace {

// A present integer key: a whole number in the signed 32-bit range, any other value 0.
int intValue(const QJsonObject& data, const char* key)
{
    return params::int_if_present(data, QLatin1String(key), 0);
}

QString textValue(const QJsonObject& data, const char* key)
{
    return params::text_or(data, QLatin1String(key));
}

bool has(const QJsonObject& data, const char* key)
{
    return params::present(data, QLatin1String(key));
}

// The fields the station reports unsigned compare unsigned: a negative bound reads as a
// large number.
bool atLeastUnsigned(quint32 field, int bound)
{
    // With bound -1 the cast gives 4294967295, so an "_a" key drops every field below that and a
    // "_b" key keeps it.
    return field >= quint32(bound);
}

} // namespace

station_list_filters::station_list_filters(const QJsonObject& data_, distance_listener distanceSeen_)
    : data(data_), distanceSeen(std::move(distanceSeen_))
{
    // All three keys are needed; with one of them absent the position test is off and the other
    // two have no effect.
    position = has(data, "latitude") && has(data, "longitude") && has(data, "radius");
    if (position) {
        // Text that is not a number parses as 0, so an unreadable radius drops every station at a
        // distance above 0.
        latitude = textValue(data, "latitude").toFloat();
        longitude = float(textValue(data, "longitude").toDouble());
        radius = textValue(data, "radius").toFloat();
    }
}

bool station_list_filters::keeps(const bs_model& s) const
{
    if (has(data, "bs_type") && s.bs_type != textValue(data, "bs_type"))
        return false;
    if (has(data, "mode") && s.mode != textValue(data, "mode"))
        return false;
    if (has(data, "dl_status") && qint32(s.dl_status) != intValue(data, "dl_status"))
        return false;
    // Matches a whole revision entry, while the two "_contains" keys below match any part of the
    // text, case included.
    if (has(data, "rev") && !s.rev_list.contains(textValue(data, "rev")))
        return false;
    if (has(data, "timezone") && s.timezone != textValue(data, "timezone"))
        return false;
    if (has(data, "timezone_offset") && s.timezone_offset != intValue(data, "timezone_offset"))
        return false;
    // Compared as yes or no: a request of 5 matches a stored 1, and a value that reads as 0
    // matches only a stored 0.
    if (has(data, "ul_foreigh_access") && (s.ul_foreigh_access != 0) != (intValue(data, "ul_foreigh_access") != 0))
        return false;
    if (has(data, "dl_foreigh_access") && (s.dl_foreigh_access != 0) != (intValue(data, "dl_foreigh_access") != 0))
        return false;
    if (has(data, "address_contains") && !s.address.contains(textValue(data, "address_contains")))
        return false;
    if (has(data, "comment_contains") && !s.comment.contains(textValue(data, "comment_contains")))
        return false;

    struct range_rule {
        const char* key;
        std::function<bool(int)> holds;
    };
    const quint32 busyness = quint32(s.dl_aver_busyness);
    // Both keys of a pair may be given: temperature_a 10 with temperature_b 20 keeps 10 to 19. An
    // unknown temperature is held as -1000, so temperature_b 20 alone keeps such a station.
    const range_rule ranges[] = {
        {"fpga_temperature_a", [&s](int v) { return s.fpga_temperature >= v; }},
        {"temperature_a", [&s](int v) { return s.temperature >= v; }},
        {"fpga_temperature_b", [&s](int v) { return s.fpga_temperature < v; }},
        {"temperature_b", [&s](int v) { return s.temperature < v; }},
        {"noise_a", [&s](int v) { return s.noise >= v; }},
        {"noise_b", [&s](int v) { return s.noise < v; }},
        {"status_duration_a", [&s](int v) { return atLeastUnsigned(s.status_duration, v); }},
        {"status_duration_b", [&s](int v) { return !atLeastUnsigned(s.status_duration, v); }},
        {"dl_aver_busyness_a", [busyness](int v) { return atLeastUnsigned(busyness, v); }},
        {"dl_aver_busyness_b", [busyness](int v) { return !atLeastUnsigned(busyness, v); }},
    };
    for (const range_rule& r : ranges)
        if (has(data, r.key) && !r.holds(intValue(data, r.key)))
            return false;
    return !position || keepsByPosition(s);
}

bool station_list_filters::keepsByPosition(const bs_model& s) const
{
    const float d = CalcGPSDistance(latitude, longitude, float(s.latitude), float(s.longitude));
    // Reported before the radius is compared, so stations about to be dropped for their distance
    // are heard too.
    if (distanceSeen)
        distanceSeen(s.bs_id, d);
    return !(d > radius);  // a distance or radius that is not a number keeps the station
}
