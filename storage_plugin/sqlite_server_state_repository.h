#pragma once
// The server's own state kept between runs (table "server_state" of the main schema): one row
// per named value. Never scoped; no transaction of its own.
#include <memory>

#include "iserver_state_repository.h"

class database;

class SqliteServerStateRepository : public IServerStateRepository {
public:
    explicit SqliteServerStateRepository(std::shared_ptr<database> db);

    std::optional<bool> TimeSyncLocked() override;
    void SetTimeSyncLocked(bool locked) override;

private:
    std::shared_ptr<database> db;
};
