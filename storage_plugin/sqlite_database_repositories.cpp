// The repository makers of the storage object: each binds a new repository to the shared
// connection, the caller's client scope and, for the message tables, the message schema.
// They never touch the database.
#include "sqlite_database_direct.h"

#include "db_backuper.h"
#include "sqlitedlapprepository_direct.h"
#include "sqliteultrrepository_direct.h"

#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idev_repository.h"
#include "istat_repository.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"

std::shared_ptr<IUltrRepository> SqliteDatabaseDirect::CreateUltrRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteUltrRepositoryDirect>(db, scope, messages_schema);
}

std::shared_ptr<IDlappRepository> SqliteDatabaseDirect::CreateDlappRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteDlappRepositoryDirect>(db, scope, messages_schema);
}

std::shared_ptr<IDBBackuper> SqliteDatabaseDirect::GetBackuper()
{
    return std::make_shared<SqliteDbBackuper>(db, settings.backup_file);
}

// Devices, stations, clients, station history, station statistics and message statistics
// have their own repository files; until they land these makers hand out nothing.
std::shared_ptr<IBSRepository> SqliteDatabaseDirect::CreateBSRepository(const QList<client_model>&)
{
    return nullptr;
}

std::shared_ptr<IStationHistoryRepository>
SqliteDatabaseDirect::CreateStationHistoryRepository(const QList<client_model>&)
{
    return nullptr;
}

std::shared_ptr<IStationStatsRepository> SqliteDatabaseDirect::CreateStationStatsRepository(const QList<client_model>&)
{
    return nullptr;
}

std::shared_ptr<IDevRepository> SqliteDatabaseDirect::CreateDevRepository(const QList<client_model>&)
{
    return nullptr;
}

std::shared_ptr<IClientRepository> SqliteDatabaseDirect::CreateClientRepository()
{
    return nullptr;
}

std::shared_ptr<IStatRepository> SqliteDatabaseDirect::CreateStatRepository()
{
    return nullptr;
}
