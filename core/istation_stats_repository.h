#pragma once
// Per-station statistics records. Made by IDatabase with a client scope; only GetStats is
// scoped (by the station links). Every operation throws db_general_error_impl when the
// engine reports an error.
#include <QDateTime>
#include <QList>
#include <vector>

#include "bs_model.h"

class IStationStatsRepository {
public:
    virtual ~IStationStatsRepository() = default;
    virtual void AddStats(const QList<bs_stats>& stats) = 0;
    // Rows whose record time is at or before now minus `days`.
    virtual void DeleteStats(double days) = 0;
    // Newest first, at most `limit` rows; `period` filters when not 0 (after the limit).
    virtual std::vector<bs_stats> GetStats(const std::vector<int>& bs_ids, const QDateTime& from,
                                           const QDateTime& to, int limit, int period) = 0;
};
