#include "sqlite_database_direct.h"

#include "database.h"
#include "db_backuper.h"
#include "exceptions.h"
#include "sqlite_server_state_repository.h"
#include "sqlite_stat_repository_direct.h"
#include "sqlite_station_history_repository.h"
#include "sqlite_station_stats_repository.h"
#include "sqlitebsrepository_direct.h"
#include "sqliteclient_repository_direct.h"
#include "sqlitedevicerepository_direct.h"
#include "sqlitedlapprepository_direct.h"
#include "sqliteultrrepository_direct.h"

namespace {

// Marks nest under one name: each statement acts on the latest mark of that name.
const char* const savepoint_name = "tarvex_part";

} // namespace

SqliteDatabaseDirect::SqliteDatabaseDirect(const SQliteSettings& settings, OpenedFiles opened)
    : files(settings, std::move(opened)), commits(files)
{
}

// The makers bind a new repository to the connection, the caller's client scope and, for the
// message tables, the message schema; they run no statement.

std::shared_ptr<IUltrRepository> SqliteDatabaseDirect::CreateUltrRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = files.inUse();
    return std::make_shared<SqliteUltrRepositoryDirect>(db, scope, files.messagesSchema());
}

std::shared_ptr<IDlappRepository> SqliteDatabaseDirect::CreateDlappRepository(const QList<client_model>& scope)
{
    const std::shared_ptr<database>& db = files.inUse();
    return std::make_shared<SqliteDlappRepositoryDirect>(db, scope, files.messagesSchema());
}

std::shared_ptr<IDBBackuper> SqliteDatabaseDirect::GetBackuper()
{
    const std::shared_ptr<database>& db = files.inUse();
    return std::make_shared<SqliteDbBackuper>(db, files.settings().backup_file);
}

std::shared_ptr<IBSRepository> SqliteDatabaseDirect::CreateBSRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteBSRepositoryDirect>(files.inUse(), scope);
}

std::shared_ptr<IStationHistoryRepository>
SqliteDatabaseDirect::CreateStationHistoryRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteStationHistoryRepository>(files.inUse(), scope);
}

std::shared_ptr<IStationStatsRepository>
SqliteDatabaseDirect::CreateStationStatsRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteStationStatsRepository>(files.inUse(), scope);
}

std::shared_ptr<IDevRepository> SqliteDatabaseDirect::CreateDevRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteDeviceRepositoryDirect>(files.inUse(), scope);
}

std::shared_ptr<IClientRepository> SqliteDatabaseDirect::CreateClientRepository()
{
    return std::make_shared<SqliteClientRepositoryDirect>(files.inUse());
}

std::shared_ptr<IStatRepository> SqliteDatabaseDirect::CreateStatRepository()
{
    const std::shared_ptr<database>& db = files.inUse();
    return std::make_shared<SqliteStatRepositoryDirect>(db, files.messagesSchema());
}

std::shared_ptr<IServerStateRepository> SqliteDatabaseDirect::CreateServerStateRepository()
{
    return std::make_shared<SqliteServerStateRepository>(files.inUse());
}

void SqliteDatabaseDirect::BeginTransaction()
{
    const std::shared_ptr<database>& db = files.inUse();
    const QString statement = QStringLiteral("BEGIN TRANSACTION");
    if (!db->exec(statement))
        throw db->failure(statement);
    // The main file's write lock from the start, waited for as any lock is: a transaction that
    // read that file first would ask for it while another writer (another instance) holds it,
    // and SQLite refuses that at once ("database is locked") rather than wait, for fear of a
    // deadlock. The messages' file is written before it is read, and keeps its lock for a
    // transaction that writes it: a commit still syncs only the files it wrote.
    const QString lock = QStringLiteral("UPDATE main.radiomodems SET id=id WHERE 0");
    if (!db->exec(lock)) {
        const db_general_error refused = db->failure(lock);
        files.rollBack();
        throw refused;
    }
}

void SqliteDatabaseDirect::savepointStatement(const QString& statement)
{
    if (!files.inTransaction())
        throw db_general_error(statement, QStringLiteral("no transaction is open"));
    if (!files.connection()->exec(statement))
        throw files.connection()->failure(statement);
}

void SqliteDatabaseDirect::BeginSavepoint()
{
    savepointStatement(QStringLiteral("SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}

void SqliteDatabaseDirect::ReleaseSavepoint()
{
    savepointStatement(QStringLiteral("RELEASE SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}

void SqliteDatabaseDirect::RollbackToSavepoint()
{
    // ROLLBACK TO keeps the mark; the release after it removes it and keeps nothing.
    savepointStatement(QStringLiteral("ROLLBACK TO SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
    savepointStatement(QStringLiteral("RELEASE SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}
