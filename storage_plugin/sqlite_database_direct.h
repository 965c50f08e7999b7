#pragma once
// The plugin's storage instance: one connection wrapper, the schema and its migrations,
// the optional attached message database, checked transactions, and the makers of the
// repositories and the backuper. Every object made here shares the connection.
//
// The message tables (messages, downlinks) live in `messages_schema`: "main", or
// "messages_db" when a message database (a file, or the process-wide shared in-memory
// database) is attached; the commit marker is in every file. Every other table, the minute
// samples (stats) among them, is the main file's, and its statements say "main." so that an
// attached file's copy never stands in for it.
//
// Every connection serves at the durable level only: synchronous EXTRA with a rollback
// journal deleted at commit, on the main file and on an attached message file alike, read
// back from the engine after the settings (verifyDurableLevel). One that is not there is
// not used.
#include <QString>
#include <memory>
#include <vector>

#include "idatabase.h"
#include "sqlite_settings.h"

class database;

class SqliteDatabaseDirect : public IDatabase {
public:
    // Keeps both and registers "calculate_hash_for_messages" on the connection.
    SqliteDatabaseDirect(std::shared_ptr<database> db, const SQliteSettings& settings);
    ~SqliteDatabaseDirect() override;

    // A new configured connection to the settings' main file (see database::open for
    // `create`). Throws db_create_error when it cannot be opened or configured; without
    // `create` the text names the file.
    static std::shared_ptr<database> openConnection(const SQliteSettings& settings, bool create);

    // Whether CreateDatabase may make the schema in a file that does not hold it (true by
    // default). Without, a main file without its tables, or a message file without its
    // messages table, fails the creation with a line naming the file: a file emptied or
    // replaced while the server runs is not created afresh.
    void setCreatesSchema(bool creates) { creates_schema = creates; }

    // Schema and migrations on "main", then the message database, and the commit marker on
    // both. Throws db_create_error, or std::runtime_error when the message database cannot be
    // attached or inspected.
    void CreateDatabase() override;
    // Throws db_create_error naming the file when a schema of the connection is not at the
    // durable level.
    void verifyDurableLevel() const;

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

    // A new connection to the same files made as a later opening is (no file or schema
    // created, the level verified), taking the place of this one only once it is complete.
    void Reopen() override;
    void MarkTransaction(quint64 mark) override;
    bool IsTransactionStored(quint64 mark) override;
    void CommitMarkAgain(quint64 mark) override;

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
    // Throws db_create_error naming `file` unless `schema` holds `table`.
    void requireTable(const QString& schema, const QString& table, const QString& file) const;
    // Writes `mark` into `schema`'s commit_marker, in the open transaction.
    void writeMark(const QString& schema, quint64 mark);
    // The schemas of the connection: "main", and "messages_db" when attached.
    std::vector<QString> schemas() const;

    std::shared_ptr<database> db;
    SQliteSettings settings;
    QString messages_schema;
    bool creates_schema = true;
    // The schemas the last MarkTransaction wrote its mark into, and that mark.
    std::vector<QString> marked_schemas;
    quint64 last_mark = 0;
};
