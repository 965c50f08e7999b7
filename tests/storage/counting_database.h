#pragma once
// A storage instance that passes everything through to the real plugin's instance and
// counts the message repository's calls and the commits, with an optional number of refusals injected
// before the real call (to show a failure that goes away on its own), hooks around each
// commit (where a test can end the process, as a crash would), and commit outcomes the test
// gives in place of the real ones (a commit storage could not settle, settled later).
#include <deque>
#include <functional>
#include <memory>

#include "exceptions.h"
#include "idatabase.h"
#include "iultr_repository.h"

struct CallLog {
    int add_messages_calls = 0;
    int commits = 0; // transactions committed (or tried)
    int fail_next_add_messages = 0;  // refusals still to inject
    std::function<void()> on_injected_refusal; // runs as each is injected
    // The engine text and kind of an injected refusal: by default one of storage's own
    // conditions.
    const char* add_messages_failure = "disk I/O error";
    storage_failure add_messages_failure_kind = storage_failure::condition;
    int fail_next_uniq_tests = 0;
    int rollbacks = 0; // transactions rolled back (or asked to)
    int savepoints = 0; // marks set inside transactions
    std::function<void()> before_commit;
    std::function<void()> after_commit;
    // Outcomes the next commits report in place of the real ones, each made for real first or
    // rolled back instead.
    struct GivenCommit {
        CommitOutcome outcome;
        bool made;
    };
    std::deque<GivenCommit> commit_outcomes;
    // Outcomes the next settlements report in place of the real ones.
    std::deque<CommitOutcome> settle_outcomes;
    int settlements = 0; // asked for
};

class CountingUltrRepository : public IUltrRepository {
public:
    CountingUltrRepository(std::shared_ptr<IUltrRepository> real, CallLog& log) : real_(std::move(real)), log_(log) {}

    std::vector<ultr_model> GetMessages(const QDateTime& from, const QDateTime& to, const std::vector<int>& modems,
                                        const std::vector<int>& stations, const std::vector<EntryType>& types,
                                        int limit, bool ascending, bool by_time_saved) override
    {
        return real_->GetMessages(from, to, modems, stations, types, limit, ascending, by_time_saved);
    }
    void AddMessage(const ultr_model& message) override { real_->AddMessage(message); }
    void AddMessages(const std::list<ultr_model>& messages) override
    {
        ++log_.add_messages_calls;
        if (log_.fail_next_add_messages > 0) {
            --log_.fail_next_add_messages;
            if (log_.on_injected_refusal)
                log_.on_injected_refusal();
            throw db_general_error(QStringLiteral("INSERT"), QString::fromLatin1(log_.add_messages_failure),
                                   log_.add_messages_failure_kind);
        }
        real_->AddMessages(messages);
    }
    void DeleteMessages(double days, const std::vector<EntryType>& types) override
    {
        real_->DeleteMessages(days, types);
    }
    void DeleteMessage(const QDateTime& t, int modem_id, EntryType type, int station_id, int iterator) override
    {
        real_->DeleteMessage(t, modem_id, type, station_id, iterator);
    }
    bool IsMessageUniq(const ultr_model& message) override
    {
        if (log_.fail_next_uniq_tests > 0) {
            --log_.fail_next_uniq_tests;
            throw db_general_error(QStringLiteral("SELECT"), QStringLiteral("database is locked"));
        }
        return real_->IsMessageUniq(message);
    }

private:
    std::shared_ptr<IUltrRepository> real_;
    CallLog& log_;
};

class CountingDatabase : public IDatabase {
public:
    CountingDatabase(std::shared_ptr<IDatabase> real, CallLog& log) : real_(std::move(real)), log_(log) {}

    std::shared_ptr<IUltrRepository> CreateUltrRepository(const QList<client_model>& scope) override
    {
        return std::make_shared<CountingUltrRepository>(real_->CreateUltrRepository(scope), log_);
    }
    std::shared_ptr<IDlappRepository> CreateDlappRepository(const QList<client_model>& scope) override
    {
        return real_->CreateDlappRepository(scope);
    }
    std::shared_ptr<IBSRepository> CreateBSRepository(const QList<client_model>& scope) override
    {
        return real_->CreateBSRepository(scope);
    }
    std::shared_ptr<IStationHistoryRepository> CreateStationHistoryRepository(const QList<client_model>& scope) override
    {
        return real_->CreateStationHistoryRepository(scope);
    }
    std::shared_ptr<IStationStatsRepository> CreateStationStatsRepository(const QList<client_model>& scope) override
    {
        return real_->CreateStationStatsRepository(scope);
    }
    std::shared_ptr<IDevRepository> CreateDevRepository(const QList<client_model>& scope) override
    {
        return real_->CreateDevRepository(scope);
    }
    std::shared_ptr<IClientRepository> CreateClientRepository() override { return real_->CreateClientRepository(); }
    std::shared_ptr<IStatRepository> CreateStatRepository() override { return real_->CreateStatRepository(); }
    std::shared_ptr<IServerStateRepository> CreateServerStateRepository() override
    {
        return real_->CreateServerStateRepository();
    }
    std::shared_ptr<IDBBackuper> GetBackuper() override { return real_->GetBackuper(); }
    CommitOutcome CommitTransaction() override
    {
        ++log_.commits;
        if (log_.before_commit)
            log_.before_commit();
        if (!log_.commit_outcomes.empty()) {
            const CallLog::GivenCommit given = log_.commit_outcomes.front();
            log_.commit_outcomes.pop_front();
            if (given.made)
                real_->CommitTransaction();
            else
                real_->RollbackTransaction();
            return given.outcome;
        }
        const CommitOutcome outcome = real_->CommitTransaction();
        if (log_.after_commit)
            log_.after_commit();
        return outcome;
    }
    void RollbackTransaction() override
    {
        ++log_.rollbacks;
        real_->RollbackTransaction();
    }
    void BeginTransaction() override { real_->BeginTransaction(); }
    void BeginSavepoint() override
    {
        ++log_.savepoints;
        real_->BeginSavepoint();
    }
    void ReleaseSavepoint() override { real_->ReleaseSavepoint(); }
    void RollbackToSavepoint() override { real_->RollbackToSavepoint(); }
    CommitOutcome SettleCommit() override
    {
        ++log_.settlements;
        if (!log_.settle_outcomes.empty()) {
            const CommitOutcome given = log_.settle_outcomes.front();
            log_.settle_outcomes.pop_front();
            return given;
        }
        return real_->SettleCommit();
    }
    QStringList OperatorWarnings() const override { return real_->OperatorWarnings(); }

private:
    std::shared_ptr<IDatabase> real_;
    CallLog& log_;
};
