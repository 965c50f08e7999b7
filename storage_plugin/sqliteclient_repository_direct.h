#pragma once
// API clients (table "clients") and their device and station links ("client_devices",
// "client_stations"). Never scoped: GetClient is what makes the scope of every other
// repository. One statement per step on the shared connection; no transaction of its own.
#include <memory>

#include "iclient_repository.h"

class database;

class SqliteClientRepositoryDirect : public IClientRepository {
public:
    explicit SqliteClientRepositoryDirect(std::shared_ptr<database> db);

    bool IsAdminExists() override;
    QList<client_model> GetClient(const std::vector<QString>& api_keys) override;
    QList<QString> ListOfAdminApiKeys() override;
    void AddOrUpdateClientInfo(const QString& apikey, client_model::Role role, const std::list<int>& devices,
                               const std::list<int>& stations) override;
    dev_clients_t GetAllApiKeysAndDevices() override;
    dev_clients_t GetAllApiKeysAndStations() override;

private:
    void run_with_key(const QString& statement, const QString& apikey, const client_model::Role* role);
    void insert_links(const QString& statement, const char* item, int client_id, const std::list<int>& ids);
    dev_clients_t links(const QString& statement);
    QList<QString> texts_of(const QString& statement);

    std::shared_ptr<database> db;
};
