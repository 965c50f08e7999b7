#include "geo_location.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Levels above this are taken for measurement faults and never place a device.
constexpr double kHighestBelievableLevel = -20.0;

// Radio model of the precision radius: both terms are the fitted path-loss curve at level L.
constexpr double kPathLossScale = 0.0031608779925312185;
constexpr double kPathLossOffset = 0.027455037402514718;
constexpr double kReferenceLevel = 14.0;

// A level that is not a number sorts after every real one.
bool strongerThan(const bs_geo_data& a, const bs_geo_data& b)
{
    if (std::isnan(a.level))
        return false;
    if (std::isnan(b.level))
        return true;
    return a.level > b.level;
}

// Drops the levels above `threshold` (keeping those that are not a number) and orders the
// rest strongest first; equal levels keep their order, so the lowest station id leads.
void filterAndSort(std::deque<bs_geo_data>& stations, double threshold)
{
    stations.erase(std::remove_if(stations.begin(), stations.end(),
                                  [threshold](const bs_geo_data& s) { return s.level > threshold; }),
                   stations.end());
    std::stable_sort(stations.begin(), stations.end(), strongerThan);
}

double precisionRadius(double level)
{
    const double power = std::pow(10.0, (kReferenceLevel - level) / 20.0);
    const double near = power * kPathLossScale * 0.01;
    const double far = kPathLossOffset / std::pow(10.0, (level - kReferenceLevel) / 20.0);
    return std::round(near + far);
}

} // namespace

namespace GeoLocation {

bool IsLatLonDefine(double latitude, double longitude)
{
    const double eps = std::numeric_limits<double>::epsilon();
    return std::fabs(latitude) > eps && std::fabs(longitude) > eps;
}

geo_estimate Locate(std::deque<bs_geo_data> stations)
{
    if (stations.empty())
        return {};
    filterAndSort(stations, kHighestBelievableLevel);
    // Only levels that are not a number left: nothing to place the device with.
    if (stations.empty() || std::isnan(stations.front().level))
        return {};
    const bs_geo_data& best = stations.front();
    return {best.latitude, best.longitude, precisionRadius(best.level)};
}

} // namespace GeoLocation
