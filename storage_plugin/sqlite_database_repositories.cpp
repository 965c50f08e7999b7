// The repository makers of the storage object: each binds a new repository to the shared
// connection, the caller's client scope and, for the message tables, the message schema. They
// run no statement; each first follows files that moved (sqlite_database_direct.h).
#include "sqlite_database_direct.h"

#include "db_backuper.h"
#include "sqlite_stat_repository_direct.h"
#include "sqlite_station_history_repository.h"
#include "sqlite_station_stats_repository.h"
#include "sqlitebsrepository_direct.h"
#include "sqliteclient_repository_direct.h"
#include "sqlitedevicerepository_direct.h"
#include "sqlitedlapprepository_direct.h"
#include "sqliteultrrepository_direct.h"

// Taking the connection into a local first fixes the order: inUse() runs before messages_schema is
// read, so the name passed on is the one that holds after moved files were followed. Inside one
// argument list C++ would leave that order open.
std::shared_ptr<IUltrRepository> SqliteDatabaseDirect::CreateUltrRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteUltrRepositoryDirect>(db, scope, files.messages_schema);
}

std::shared_ptr<IDlappRepository> SqliteDatabaseDirect::CreateDlappRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteDlappRepositoryDirect>(db, scope, files.messages_schema);
}

// Takes no client scope. The target is settings.backup_file, which parseConfig leaves at the
// struct's default name when the key is absent.
std::shared_ptr<IDBBackuper> SqliteDatabaseDirect::GetBackuper()
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteDbBackuper>(db, settings.backup_file);
}

std::shared_ptr<IBSRepository> SqliteDatabaseDirect::CreateBSRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteBSRepositoryDirect>(db, scope);
}

// The repository keeps its own copy of the scope list, so a later change to the caller's list does
// not reach it; a new scope needs a new repository.
std::shared_ptr<IStationHistoryRepository>
SqliteDatabaseDirect::CreateStationHistoryRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteStationHistoryRepository>(db, scope);
}

// The scope narrows only what GetStats reads; AddStats and DeleteStats do not look at it.
std::shared_ptr<IStationStatsRepository>
SqliteDatabaseDirect::CreateStationStatsRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteStationStatsRepository>(db, scope);
}

std::shared_ptr<IDevRepository> SqliteDatabaseDirect::CreateDevRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteDeviceRepositoryDirect>(db, scope);
}

std::shared_ptr<IClientRepository> SqliteDatabaseDirect::CreateClientRepository()
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteClientRepositoryDirect>(db);
}

// The schema passed on is where messages and downlinks are counted; the samples and the
// online-station count use main whatever its value.
std::shared_ptr<IStatRepository> SqliteDatabaseDirect::CreateStatRepository()
{
    const std::shared_ptr<database>& db = inUse();
    return std::make_shared<SqliteStatRepositoryDirect>(db, files.messages_schema);
}
