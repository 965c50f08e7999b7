/*
 * Stands in for a real storage instance by answering the interface without touching any data.
 * Transaction and savepoint calls each append a fixed word to one shared list, so a test can
 * compare the exact order in which the code under test drove it. Two flags, set beforehand, make
 * beginning or committing fail, while the repository factories hand back null pointers that a
 * caller must not dereference.
 */
#pragma once
// A storage instance that stores nothing and records what it was asked to do, for the
// core's storage-boundary tests (pool, scoped transaction, test plugins).
#include <atomic>
#include <string>
#include <vector>

#include "exceptions.h"
#include "idatabase.h"

class FakeDatabase : public IDatabase {
public:
    std::shared_ptr<IUltrRepository> CreateUltrRepository(const QList<client_model>&) override { return nullptr; }
    std::shared_ptr<IDlappRepository> CreateDlappRepository(const QList<client_model>&) override { return nullptr; }
    std::shared_ptr<IBSRepository> CreateBSRepository(const QList<client_model>&) override { return nullptr; }
    std::shared_ptr<IStationHistoryRepository> CreateStationHistoryRepository(const QList<client_model>&) override
    {
        return nullptr;
    }
    std::shared_ptr<IStationStatsRepository> CreateStationStatsRepository(const QList<client_model>&) override
    {
        return nullptr;
    }
    std::shared_ptr<IDevRepository> CreateDevRepository(const QList<client_model>&) override { return nullptr; }
    std::shared_ptr<IClientRepository> CreateClientRepository() override { return nullptr; }
    std::shared_ptr<IStatRepository> CreateStatRepository() override { return nullptr; }
    std::shared_ptr<IServerStateRepository> CreateServerStateRepository() override { return nullptr; }
    std::shared_ptr<IDBBackuper> GetBackuper() override { return nullptr; }

    void BeginTransaction() override
    {
        // Recorded before the flag is looked at, so a refused begin still leaves "begin" in the
        // list.
        calls.push_back("begin");
        if (fail_begin)
            throw db_general_error(QStringLiteral("BEGIN TRANSACTION"), QStringLiteral("refused"));
    }
    CommitOutcome CommitTransaction() override
    {
        calls.push_back("commit");
        // Unlike a refused begin, a failed commit does not throw: the caller learns of it only
        // from the returned state and text.
        if (fail_commit)
            return {CommitOutcome::State::not_made,
                    QStringLiteral("<query>COMMIT TRANSACTION</query><drivertext>database is locked</drivertext>"), {}};
        return {};
    }
    void RollbackTransaction() override { calls.push_back("rollback"); }
    void BeginSavepoint() override { calls.push_back("savepoint"); }
    void ReleaseSavepoint() override { calls.push_back("release"); }
    void RollbackToSavepoint() override { calls.push_back("rollback to savepoint"); }
    CommitOutcome SettleCommit() override
    {
        calls.push_back("settle");
        return {};
    }
    QStringList OperatorWarnings() const override { return {}; }

    // A plain vector without a lock, so read it once the threads using the instance are done.
    std::vector<std::string> calls;
    bool fail_begin = false;
    bool fail_commit = false;
    // Set by a test while a lease uses this instance; two users at once is a pool fault.
    std::atomic<bool> in_use{false};
};
