#pragma once
// The heartbeat history of base stations. Made by IDatabase with a client scope; only
// GetHistory is scoped (by the station links). Every operation throws
// db_general_error_impl when the engine reports an error.
#include <QDateTime>
#include <vector>

#include "bs_history.h"
#include "bs_model.h"

class IStationHistoryRepository {
public:
    virtual ~IStationHistoryRepository() = default;
    virtual void AddHistory(const bs_model& station) = 0;
    // Rows whose heartbeat time is at or before now minus `days`.
    virtual void DeleteHistory(double days) = 0;
    // Newest first, at most `limit` rows.
    virtual std::vector<bs_history> GetHistory(const std::vector<int>& bs_ids, const QDateTime& from,
                                               const QDateTime& to, int limit) = 0;
};
