#pragma once
// The station list's own filters, applied to the page storage returned: attribute
// equality, substrings, value ranges (each "_a" key an inclusive lower bound, each "_b" key
// an exclusive upper bound) and the distance from a point. Each filter applies only when
// its key is present in the request; a value of the wrong JSON type reads as 0 or the
// empty text, never as an error.
#include <QJsonObject>
#include <functional>

#include "bs_model.h"

class station_list_filters {
public:
    // `distanceSeen` hears every distance the position filter computes (station, metres).
    using distance_listener = std::function<void(quint32 bs_id, float metres)>;

    station_list_filters(const QJsonObject& data, distance_listener distanceSeen);

    bool keeps(const bs_model& station) const;

private:
    bool keepsByPosition(const bs_model& station) const;

    QJsonObject data;
    bool position = false;  // latitude, longitude and radius all present
    float latitude = 0.0f;
    float longitude = 0.0f;
    float radius = 0.0f;
    distance_listener distanceSeen;
};
