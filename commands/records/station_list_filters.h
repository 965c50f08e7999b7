#pragma once
// The station list's own filters, applied to the page storage returned: attribute
// equality, substrings, value ranges (each "_a" key an inclusive lower bound, each "_b" key
// an exclusive upper bound) and the distance from a point. Each filter applies only when
// its key is present in the request; a value of the wrong JSON type reads as 0 or the
// empty text, never as an error. The request is read once, into the filters it names.
#include <QJsonObject>
#include <functional>
#include <vector>

#include "bs_model.h"

class station_list_filters {
public:
    // `distanceSeen` hears every distance the position filter computes (station, metres).
    using distance_listener = std::function<void(quint32 bs_id, float metres)>;

    station_list_filters(const QJsonObject& data, distance_listener distanceSeen);
    // The position rule refers to this object's listener.
    station_list_filters(const station_list_filters&) = delete;
    station_list_filters& operator=(const station_list_filters&) = delete;

    // Whether the station passes every filter the request names, tested in their order.
    bool keeps(const bs_model& station) const;
    // The request names no filter: every station is kept.
    bool none() const { return rules.empty(); }

private:
    using rule = std::function<bool(const bs_model&)>;

    void addAttributeRules(const QJsonObject& data);
    void addRangeRules(const QJsonObject& data);
    void addPositionRule(const QJsonObject& data);

    std::vector<rule> rules;
    distance_listener distanceSeen;
};
