#pragma once
// The traffic statistics that base stations report (table "station_stats"), one row per
// record: appends, retention deletes by age and the scoped window read, newest first.
// Only GetStats applies the client scope. No transaction of its own.
#include <QList>
#include <memory>

#include "client_model.h"
#include "istation_stats_repository.h"

class database;

class SqliteStationStatsRepository : public IStationStatsRepository {
public:
    SqliteStationStatsRepository(std::shared_ptr<database> db, const QList<client_model>& clients);

    // One failing record costs only its own row; every failure is reported at the end.
    void AddStats(const QList<bs_stats>& stats) override;
    void DeleteStats(double days) override;
    std::vector<bs_stats> GetStats(const std::vector<int>& bs_ids, const QDateTime& from, const QDateTime& to,
                                   int limit, int period) override;

private:
    std::shared_ptr<database> db;
    QList<client_model> clients;
};
