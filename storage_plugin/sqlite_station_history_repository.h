#pragma once
// The heartbeat history of base stations (table "station_history"): one row appended per
// saved heartbeat, retention deletes by age, and the scoped window read, newest first.
// Only GetHistory applies the client scope. No transaction of its own.
#include <QList>
#include <memory>

#include "client_model.h"
#include "istation_history_repository.h"

class database;

class SqliteStationHistoryRepository : public IStationHistoryRepository {
public:
    SqliteStationHistoryRepository(std::shared_ptr<database> db, const QList<client_model>& clients);

    void AddHistory(const bs_model& bs) override;
    void DeleteHistory(double days) override;
    std::vector<bs_history> GetHistory(const std::vector<int>& bs_ids, const QDateTime& from, const QDateTime& to,
                                       int limit) override;

private:
    std::shared_ptr<database> db;
    QList<client_model> clients;
};
