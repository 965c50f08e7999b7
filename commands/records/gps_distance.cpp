/*
 * Computes the haversine distance in metres from points in degrees, rounding the angles, the
 * cosine product and the result to float.
 */
#include "gps_distance.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kEarthRadiusM = 6372797.56085;

float radians(float degrees)
{
    return float(double(degrees) * 3.141592653589793 / 180.0);
}

} // namespace

float CalcGPSDistance(float lat1, float lon1, float lat2, float lon2)
{
    const float phi1 = radians(lat1);
    const float lambda1 = radians(lon1);
    const float phi2 = radians(lat2);
    const float lambda2 = radians(lon2);
    const double a = std::sin(0.5 * double(phi2 - phi1));
    const float c = std::cos(phi1) * std::cos(phi2);
    const double b = std::sin(0.5 * double(lambda2 - lambda1));
    const double h = double(c) * b * b + a * a;
    // Rounding can lift the root just above 1 for nearly opposite points, where asin gives NaN;
    // the cap prevents that.
    return float(2.0 * std::asin(std::min(std::sqrt(h), 1.0)) * kEarthRadiusM);
}
