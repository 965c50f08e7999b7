#pragma once
// One storage instance: one database connection, used by one thread at a time. It makes
// the repositories (each bound to this connection and to a client scope) and the backuper,
// and brackets work in transactions. Objects made here share the connection, which lives
// as long as the longest-lived of them.
//
// Transactions are checked: BeginTransaction and CommitTransaction throw
// db_general_error_impl when the engine refuses them (a busy COMMIT is retried first and
// a final failure is rolled back), so a batch is never reported saved when it was not.
// CommitTransaction without an open transaction does nothing; RollbackTransaction never
// throws.
//
// Savepoints mark places inside the open transaction, so that part of it can be undone
// without ending it. They nest; release and rollback act on the latest mark and remove it.
// Each throws db_general_error_impl when the engine refuses, and when no transaction is open
// (then nothing is begun or committed): a rollback to a mark throws that way when the engine
// had to give up the whole transaction.
//
// The last four let a writer survive a file that breaks under it. Reopen closes the
// connection and opens it again on the same files without creating any: a file put back in
// place is used from then on; when a file is missing or not at the durable level it throws
// and the old connection stays. A transaction marked with MarkTransaction can be looked up
// with IsTransactionStored after its commit failed with the transaction ended (its outcome
// unknown), so that a writer confirms it instead of writing it twice; found there, it is
// confirmed only after CommitMarkAgain, whose own commit puts on disk what the failed one may
// have left only in the system's cache.
#include <QList>
#include <QtGlobal>
#include <memory>

#include "client_model.h"

class IUltrRepository;
class IDlappRepository;
class IBSRepository;
class IStationHistoryRepository;
class IStationStatsRepository;
class IDevRepository;
class IClientRepository;
class IStatRepository;
class IDBBackuper;

class IDatabase {
public:
    virtual ~IDatabase() = default;
    // Schema and migrations; called by the plugin's own factory, never by the program.
    virtual void CreateDatabase() = 0;
    virtual std::shared_ptr<IUltrRepository> CreateUltrRepository(const QList<client_model>& scope) = 0;
    virtual std::shared_ptr<IDlappRepository> CreateDlappRepository(const QList<client_model>& scope) = 0;
    virtual std::shared_ptr<IBSRepository> CreateBSRepository(const QList<client_model>& scope) = 0;
    virtual std::shared_ptr<IStationHistoryRepository>
    CreateStationHistoryRepository(const QList<client_model>& scope) = 0;
    virtual std::shared_ptr<IStationStatsRepository>
    CreateStationStatsRepository(const QList<client_model>& scope) = 0;
    virtual std::shared_ptr<IDevRepository> CreateDevRepository(const QList<client_model>& scope) = 0;
    virtual std::shared_ptr<IClientRepository> CreateClientRepository() = 0;
    virtual std::shared_ptr<IStatRepository> CreateStatRepository() = 0;
    // A new online backup into the configured backup file.
    virtual std::shared_ptr<IDBBackuper> GetBackuper() = 0;
    virtual void CommitTransaction() = 0;
    virtual void RollbackTransaction() = 0;
    virtual void BeginTransaction() = 0;
    virtual void BeginSavepoint() = 0;
    // Keeps what ran since the latest mark.
    virtual void ReleaseSavepoint() = 0;
    // Undoes what ran since the latest mark.
    virtual void RollbackToSavepoint() = 0;
    // Throws (db_create_error, std::runtime_error or db_general_error_impl) when the files
    // cannot be opened as they were, leaving the connection as it was.
    virtual void Reopen() = 0;
    // Writes `mark` in the open transaction, into a one-row table of every file the
    // transaction has written to (none when it wrote nothing). Throws db_general_error_impl
    // when the engine refuses, or no transaction is open.
    virtual void MarkTransaction(quint64 mark) = 0;
    // Whether the files hold the transaction last marked with `mark` (true when it wrote
    // nothing). Throws db_general_error_impl when the files cannot tell.
    virtual bool IsTransactionStored(quint64 mark) = 0;
    // Commits one more transaction on this connection that writes `mark` again into the files
    // the transaction last marked with it wrote to (nothing when it wrote none). Its journal's
    // creation, deletion and directory sync make the files' directories durable as they stand
    // now: without the journal of a commit that failed at its directory sync. Whatever this
    // commit's outcome, IsTransactionStored(mark) reads as before. Throws db_general_error_impl
    // when the commit fails.
    virtual void CommitMarkAgain(quint64 mark) = 0;
};
