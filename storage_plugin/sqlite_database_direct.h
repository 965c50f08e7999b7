#pragma once
// The plugin's storage instance: one connection wrapper, the schema and its migrations,
// the optional attached message database, checked transactions, and the makers of the
// repositories and the backuper. Every object made here shares the connection.
//
// The message tables (messages, downlinks, stats) live in `messages_schema`: "main", or
// "messages_db" when a message database (a file, or the process-wide shared in-memory
// database) is attached.
#include <QString>
#include <memory>

#include "idatabase.h"
#include "sqlite_settings.h"

class database;

class SqliteDatabaseDirect : public IDatabase {
public:
    // Keeps both and registers "calculate_hash_for_messages" on the connection.
    SqliteDatabaseDirect(std::shared_ptr<database> db, const SQliteSettings& settings);
    ~SqliteDatabaseDirect() override;

    // Schema and migrations on "main", then the message database. Throws db_create_error,
    // or std::runtime_error when the message database cannot be attached or inspected.
    void CreateDatabase() override;

    std::shared_ptr<IUltrRepository> CreateUltrRepository(const QList<client_model>& scope) override;
    std::shared_ptr<IDlappRepository> CreateDlappRepository(const QList<client_model>& scope) override;
    std::shared_ptr<IBSRepository> CreateBSRepository(const QList<client_model>& scope) override;
    std::shared_ptr<IStationHistoryRepository>
    CreateStationHistoryRepository(const QList<client_model>& scope) override;
    std::shared_ptr<IStationStatsRepository>
    CreateStationStatsRepository(const QList<client_model>& scope) override;
    std::shared_ptr<IDevRepository> CreateDevRepository(const QList<client_model>& scope) override;
    std::shared_ptr<IClientRepository> CreateClientRepository() override;
    std::shared_ptr<IStatRepository> CreateStatRepository() override;
    std::shared_ptr<IDBBackuper> GetBackuper() override;

    // Throws db_general_error_impl when the engine refuses to begin.
    void BeginTransaction() override;
    // Nothing open: nothing to do. A busy commit is tried again; a final failure is rolled
    // back and thrown as db_general_error_impl.
    void CommitTransaction() override;
    // Never throws; nothing open: nothing to do.
    void RollbackTransaction() override;
    // Each throws db_general_error_impl when no transaction is open or the engine refuses.
    void BeginSavepoint() override;
    void ReleaseSavepoint() override;
    void RollbackToSavepoint() override;

    // Runs the schema script (errors fatal) then the migration script (errors skipped)
    // against `schema`.
    void createDatabase(const QString& schema);
    // Runs one script in one transaction; a failure throws db_create_error when `fatal`.
    void applyQuery(const QString& schema, const QString& script, bool fatal);
    // Copies main.messages into the shared in-memory message database.
    void loadMessagesToMemory();

    const QString& messagesSchema() const { return messages_schema; }
    const std::shared_ptr<database>& connection() const { return db; }

    // How often a busy COMMIT is tried in all (each try waits out the busy handler).
    static const int commit_attempts = 3;

private:
    void attachMessageDatabase(const QString& target);
    // Runs a savepoint statement, only inside an open transaction: outside one, the engine
    // would begin a transaction of its own for SAVEPOINT and commit it at RELEASE.
    void savepointStatement(const QString& statement);

    std::shared_ptr<database> db;
    SQliteSettings settings;
    QString messages_schema;
};
