#pragma once
// Stored base stations (table "stations"): the start-up load, single reads and writes, the
// scoped and paged station list with its count, and the access check. Only GetStations,
// IsBSAccesable and GetReachableStation apply the client scope. One statement per operation
// on the shared connection; no transaction of its own.
#include <QList>
#include <QString>
#include <memory>

#include "client_model.h"
#include "ibs_repository.h"

class database;
struct sqlite3_stmt;

class SqliteBSRepositoryDirect : public IBSRepository {
public:
    SqliteBSRepositoryDirect(std::shared_ptr<database> db, const QList<client_model>& clients);

    bs_model GetStation(int bs_id) override;
    std::list<bs_model> GetAllStations() override;
    std::vector<bs_model> GetStations(const std::vector<int>& ids, OnlineStatusType status, int limit, int offset,
                                      int* total) override;
    void SaveStationStatus(const bs_model& station) override;
    void WriteStationFields(const bs_model& station, station_fields named) override;
    void CreateStation(const bs_model& station) override;
    bool IsStationExists(int bs_id) override;
    bool IsBSAccesable(int bs_id) override;
    std::optional<bs_model> GetReachableStation(int bs_id) override;
    void DeleteStation(int bs_id) override;

private:
    std::list<bs_model> read_stations(sqlite3_stmt* st);
    std::list<bs_model> stations_with_id(const QString& statement, int bs_id);
    bool any_row(const QString& statement, const QString& error, int id);
    // Runs `statement` with the whole station bound (station_row::bind_row).
    void store(const QString& statement, const bs_model& station);

    std::shared_ptr<database> db;
    QList<client_model> clients;
};
