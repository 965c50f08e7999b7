#pragma once
// Where a device without a position of its own probably is: at the base station that hears
// it best, with a precision radius that grows as the signal there weakens. Pure functions of
// their arguments, safe on any thread.
#include <QtGlobal>
#include <deque>

// One station that hears the device: its position and the device's average level there.
struct bs_geo_data {
    double latitude = 0.0;   // degrees
    double longitude = 0.0;  // degrees
    qint32 bs_id = 0;
    double level = 0.0;      // the device's average RSSI at this station, dBm
};

// The estimate written into the device: position and precision radius. All zero when no
// station gives one.
struct geo_estimate {
    double latitude = 0.0;
    double longitude = 0.0;
    double precision = 0.0;
};

namespace GeoLocation {

// Whether a position is set: both coordinates differ from 0 by more than the double epsilon
// (south and west count like north and east); false when either is not a number.
bool IsLatLonDefine(double latitude, double longitude);

// The position of the station with the strongest level at or below -20 dBm (levels above
// that are not believable); among equal levels the first of the set wins.
geo_estimate Locate(std::deque<bs_geo_data> stations);

} // namespace GeoLocation
