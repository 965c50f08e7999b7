#pragma once
// What the station history and statistics commands share: the instance rule (only instance
// 0, or the only instance, answers) and the request's stations, time window and row limit.
#include <QDateTime>
#include <QJsonObject>
#include <vector>

#include "shard.h"

struct station_window_request {
    static constexpr int kDefaultLimit = 100;
    static constexpr quint32 kMaxLimit = 1000000;

    std::vector<int> bs_ids;  // empty: every station of the scope
    QDateTime from;           // inclusive
    QDateTime to;             // inclusive; now by default
    int limit = kDefaultLimit;

    static station_window_request read(const QJsonObject& data);
    // Storage keeps these rows on instance 0 (or the only instance); the others answer empty.
    static bool answersOn(const Shard& shard) { return shard.first(); }
};
