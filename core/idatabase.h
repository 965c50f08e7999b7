#pragma once
// One storage instance: one database connection, used by one thread at a time. It makes
// the repositories (each bound to this connection and to a client scope) and the backuper,
// and brackets work in transactions. Objects made here share the connection, which lives
// as long as the longest-lived of them.
//
// An instance follows its files. Before each use outside a transaction (a repository or the
// backuper made, a transaction begun) it checks that every file it has open is still the one
// at its path; one moved away, removed or replaced is let go at once, and the files at the
// paths are opened instead, never created afresh. While they cannot be, the use throws and
// nothing stays open. So every connection reads and writes a file put back in place, and none
// runs a statement on a file that is gone (whose journal's name is now the new file's).
//
// Transactions are checked: BeginTransaction throws db_general_error_impl when the engine
// refuses it; it begins a writer's transaction, holding the main file's write lock from its
// start (waiting for another connection's or process's to be lowered as any statement waits),
// so that two writers on one file, each reading before it writes, never meet halfway and one of
// them refused at once; RollbackTransaction never throws. CommitTransaction settles its own outcome and
// throws nothing: a commit that fails after the engine's commit point (a directory sync failing
// once the journal is gone) may be in the files although it failed. The instance then reads
// back, on the files opened afresh, a mark the transaction wrote in a row of this writer's own,
// and a transaction found there is made durable by one more commit of that mark: so a caller
// never writes a batch twice, nor confirms one that is not on disk. What the files cannot tell
// yet stays unknown, and SettleCommit asks them again.
//
// Savepoints mark places inside the open transaction, so that part of it can be undone
// without ending it. They nest; release and rollback act on the latest mark and remove it.
// Each throws db_general_error_impl when the engine refuses, and when no transaction is open
// (then nothing is begun or committed): a rollback to a mark throws that way when the engine
// had to give up the whole transaction.
#include <QList>
#include <QString>
#include <QStringList>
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
class IServerStateRepository;
class IDBBackuper;

// How a commit ended.
struct CommitOutcome {
    enum class State {
        durable,  // in the files and on disk (or nothing was open, or nothing written)
        not_made, // nothing of the transaction stays: it can be written again
        unknown,  // it may be in the files: SettleCommit before writing it again
    };
    State state = State::durable;
    // How the commit failed, when it did: the storage failure's what(). A durable commit with a
    // failure failed after reaching the files and was made durable by a later commit.
    QString failure;
    // Why an unknown outcome cannot be settled yet.
    QString unsettled;
};

class IDatabase {
public:
    virtual ~IDatabase() = default;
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
    virtual std::shared_ptr<IServerStateRepository> CreateServerStateRepository() = 0;
    // A new online backup into the configured backup file.
    virtual std::shared_ptr<IDBBackuper> GetBackuper() = 0;
    // Commits the open transaction (nothing open: durable) and says how it ended; the
    // transaction is over whatever the outcome. Never throws.
    virtual CommitOutcome CommitTransaction() = 0;
    virtual void RollbackTransaction() = 0;
    virtual void BeginTransaction() = 0;
    virtual void BeginSavepoint() = 0;
    // Keeps what ran since the latest mark.
    virtual void ReleaseSavepoint() = 0;
    // Undoes what ran since the latest mark.
    virtual void RollbackToSavepoint() = 0;
    // Asks the files again about the last commit that ended unknown, until it is durable or
    // not made (nothing unknown: durable). Never throws.
    virtual CommitOutcome SettleCommit() = 0;
    // What the operator is to be told of these files at start: where acknowledged messages do
    // not survive a stop or a power cut, a file converted at this opening.
    virtual QStringList OperatorWarnings() const = 0;
};
