#pragma once
// The plugin's storage instance (IDatabase): its followed files (followed_files.h), the makers
// of the repositories and the backuper over their connection, checked transactions with
// savepoints, and commits that settle their own outcome (commit_settling.h). Every object made
// here shares the connection, and each maker first follows files that moved.
//
// The message tables (messages, downlinks) live in `messagesSchema()`: "main", or
// "messages_db" when a message database (a file, or the process-wide shared in-memory
// database) is attached; the commit marker is in every file. Every other table, the minute
// samples (stats) among them, is the main file's, and its statements say "main." so that an
// attached file's copy never stands in for it.
#include <QString>
#include <memory>

#include "commit_settling.h"
#include "followed_files.h"
#include "idatabase.h"
#include "opened_files.h"
#include "sqlite_settings.h"

class database;

class SqliteDatabaseDirect : public IDatabase {
public:
    SqliteDatabaseDirect(const SQliteSettings& settings, OpenedFiles files);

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
    std::shared_ptr<IServerStateRepository> CreateServerStateRepository() override;
    std::shared_ptr<IDBBackuper> GetBackuper() override;

    // Throws db_general_error_impl when the engine refuses to begin.
    void BeginTransaction() override;
    // See commit_settling.h.
    CommitOutcome CommitTransaction() override { return commits.commit(); }
    CommitOutcome SettleCommit() override { return commits.settleAgain(); }
    // Never throws; nothing open: nothing to do.
    void RollbackTransaction() override { files.rollBack(); }
    // Each throws db_general_error_impl when no transaction is open or the engine refuses.
    void BeginSavepoint() override;
    void ReleaseSavepoint() override;
    void RollbackToSavepoint() override;
    QStringList OperatorWarnings() const override { return files.warnings(); }

    const QString& messagesSchema() const { return files.messagesSchema(); }
    // The connection as it stands (none while the files cannot be opened again).
    const std::shared_ptr<database>& connection() const { return files.connection(); }
    // This instance's row in the commit markers.
    qint64 writer() const { return commits.writer(); }

private:
    void savepointStatement(const QString& statement);

    FollowedFiles files;
    CommitSettling commits; // after the files: a clean close forgets the writer on them
};
