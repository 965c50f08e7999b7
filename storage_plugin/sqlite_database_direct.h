#pragma once
// The plugin's storage instance: the files of one opening (opened_files.h) and the makers of
// the repositories and the backuper over their connection, checked transactions with
// savepoints, and commits that settle their own outcome (commit_settling.cpp). Every object
// made here shares the connection.
//
// The message tables (messages, downlinks) live in `messagesSchema()`: "main", or
// "messages_db" when a message database (a file, or the process-wide shared in-memory
// database) is attached; the commit marker is in every file. Every other table, the minute
// samples (stats) among them, is the main file's, and its statements say "main." so that an
// attached file's copy never stands in for it.
//
// It follows its files: outside a transaction, each use first asks the engine whether a file it
// has open has moved (renamed, removed or replaced at its path since it was opened). If one has,
// the connection is let go and the files are opened again by the one opening sequence, as a
// later opening (nothing created); while that fails, the use throws and no connection stays.
#include <QString>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "idatabase.h"
#include "opened_files.h"
#include "sqlite_settings.h"

class database;

class SqliteDatabaseDirect : public IDatabase {
public:
    SqliteDatabaseDirect(const SQliteSettings& settings, OpenedFiles files);
    // A clean close: this writer's rows leave the commit markers.
    ~SqliteDatabaseDirect() override;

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
    // See commit_settling.cpp.
    CommitOutcome CommitTransaction() override;
    CommitOutcome SettleCommit() override;
    // Never throws; nothing open: nothing to do.
    void RollbackTransaction() override;
    // Each throws db_general_error_impl when no transaction is open or the engine refuses.
    void BeginSavepoint() override;
    void ReleaseSavepoint() override;
    void RollbackToSavepoint() override;
    QStringList OperatorWarnings() const override { return files.warnings; }

    const QString& messagesSchema() const { return files.messages_schema; }
    // The connection as it stands (none while the files cannot be opened again).
    const std::shared_ptr<database>& connection() const { return files.db; }
    // This instance's row in the commit markers.
    qint64 writer() const { return writer_id; }

    // How often a busy COMMIT is tried in all (each try waits out the busy handler).
    static const int commit_attempts = 3;
    // The process's first opening removes the marks of writers untouched this long.
    static const qint64 abandoned_mark_age_s = 30 * 24 * 3600;
    // Removes from `schema`'s commit marker the rows of writers untouched for that long.
    static void clearAbandonedMarks(database& db, const QString& schema);

private:
    // A commit whose outcome is not known yet.
    struct Unsettled {
        qint64 mark = 0;
        std::vector<QString> schemas; // the files it wrote, where its mark stands if it was made
        QString failure;              // how its commit failed
    };
    struct CommitAttempt {
        bool committed = false;
        bool busy = false; // refused for a lock held elsewhere, the transaction still open
        QString failure;
    };

    // The connection for the next use outside a transaction, following files that moved.
    // Throws what the opening throws when the files cannot be opened again.
    const std::shared_ptr<database>& inUse();
    bool filesMoved() const;
    // The files opened afresh, taking the place of the old connection once complete.
    void reopen();

    // commit_settling.cpp
    static qint64 newWriter();
    std::vector<QString> markTransaction(qint64 mark);
    void writeMark(const QString& schema, qint64 mark);
    CommitAttempt commitOnce();
    CommitOutcome settle();
    QString commitMarkAgain(const Unsettled& commit);
    void forgetWriter() noexcept;

    void savepointStatement(const QString& statement);

    SQliteSettings settings;
    OpenedFiles files;
    const qint64 writer_id;
    qint64 last_mark = 0;
    std::optional<Unsettled> unsettled;
    std::set<QString> marked_schemas; // every file this writer ever marked
};
