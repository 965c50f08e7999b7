// The position estimate from the stations that hear a device.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geo_location.h"

namespace {

// Coordinates of 0, 0 mean "not given", so a station at exactly that point cannot be made here.
// The result lists its members in another order than the parameters: position first, then id and
// level.
bs_geo_data at(qint32 id, double level, double lat = 0.0, double lon = 0.0)
{
    // A distinct position per station unless one is given.
    if (lat == 0.0 && lon == 0.0) {
        // Station 1 lands on 51, 31 and station 2 on 52, 32. Different positions let a test tell
        // from the estimate alone which station was chosen.
        lat = 50.0 + id;
        lon = 30.0 + id;
    }
    return {lat, lon, id, level};
}

} // namespace

// A coordinate of 0 counts as not set, and one such coordinate is enough to leave the position
// undefined. Values within the rounding error of a double count as 0 whatever their sign. NaN
// needs care because each ordering comparison with it is false, so a test for "too small" alone
// would let it through.
TEST(GeoLocation, PositionIsDefinedOnlyWithBothCoordinates)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        double lat, lon;
        bool defined;
    } rows[] = {
        {"north-east", 55.7, 37.6, true},
        {"south-west kept", -33.9, -70.6, true},
        {"south-east", -33.9, 151.2, true},
        {"latitude 0", 0.0, 37.6, false},
        {"longitude 0", 55.7, 0.0, false},
        {"below epsilon", 1e-17, 37.6, false},
        {"negative below epsilon", -1e-17, 37.6, false},
        {"latitude not a number", nan, 37.6, false},
        {"longitude not a number", 55.7, nan, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(GeoLocation::IsLatLonDefine(r.lat, r.lon), r.defined) << r.name;
}

// Levels above -20 are ignored, and the strongest of the rest wins. The precision grows tenfold
// for each 20 dB of loss and is rounded: 1378 at -80, 13776 at -100, 137760 at -120.
TEST(GeoLocation, StrongestBelievableStationPlacesTheDevice)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        std::deque<bs_geo_data> stations;
        qint32 expected_station;  // 0: no estimate
        double precision;
    } rows[] = {
        {"no station", {}, 0, 0},
        {"level -20 is believable", {at(1, -20.0)}, 1, 1},
        {"level -19.5 is not", {at(1, -19.5)}, 0, 0},
        {"strongest of three", {at(1, -95), at(2, -70), at(3, -80)}, 2, 436},
        {"-80", {at(1, -80)}, 1, 1378},
        {"-100", {at(1, -100)}, 1, 13776},
        {"-120", {at(1, -120)}, 1, 137760},
        {"too strong one is ignored", {at(1, -10), at(2, -90)}, 2, 4356},
        {"equal levels: the first wins", {at(4, -90), at(2, -90)}, 4, 4356},
        {"more than four stations", {at(1, -99), at(2, -98), at(3, -97), at(4, -96), at(5, -60)}, 5, 138},
        {"a level that is no number yields", {at(1, nan), at(2, -100)}, 2, 13776},
        {"only levels that are no number", {at(1, nan)}, 0, 0},
        {"south-western station", {at(7, -70, -33.9, -70.6)}, 7, 436},
    };
    for (const Row& r : rows) {
        // Locate gets a copy, so the lookup below works on the row as it was written.
        std::deque<bs_geo_data> given = r.stations;
        const geo_estimate e = GeoLocation::Locate(given);
        if (r.expected_station == 0) {
            EXPECT_EQ(e.latitude, 0.0) << r.name;
            EXPECT_EQ(e.longitude, 0.0) << r.name;
            EXPECT_EQ(e.precision, 0.0) << r.name;
            continue;
        }
        const bs_geo_data* chosen = nullptr;
        for (const bs_geo_data& s : r.stations)
            if (s.bs_id == r.expected_station)
                chosen = &s;
        ASSERT_NE(chosen, nullptr) << r.name;
        // The estimate is the chosen station's own position and not a mean of several, so exact
        // equality is the right comparison.
        EXPECT_EQ(e.latitude, chosen->latitude) << r.name;
        EXPECT_EQ(e.longitude, chosen->longitude) << r.name;
        EXPECT_EQ(e.precision, r.precision) << r.name;
    }
}
