#pragma once
// HeldCommit: the storage worker's side of a commit whose outcome storage cannot tell yet.
// Storage settles its own commits (IDatabase::CommitTransaction): durable, not made, or
// unknown. An unknown one holds its set: the set is neither confirmed nor written again until
// storage settles the commit (IDatabase::SettleCommit), which the set's next try asks first.
// Found durable, the set is done; not made, it is written again. So no set is written twice,
// and none is confirmed that storage does not hold.
#include <QtGlobal>

#include "idatabase.h"
#include "rate_limited_report.h"

class ScopeTransaction;

class HeldCommit {
public:
    // A commit of unknown outcome is named in an Error line at most this often (with a count).
    explicit HeldCommit(qint64 report_interval_ms) : unknown_report_(report_interval_ms) {}

    // Commits the scope's transaction and returns once it is durable. Throws
    // storage_refusal::refused_for_now when its outcome is unknown (its set is held), and
    // std::runtime_error carrying the failure when it was not made.
    void commit(ScopeTransaction& transaction);
    // Before a set is written: true when the held commit turned out durable (that set is done),
    // false when none is held or it was not made (the set is written). Throws
    // storage_refusal::refused_for_now while the outcome is still unknown.
    bool settledDurable(IDatabase& storage);

private:
    // True when durable; holds and throws when unknown.
    bool take(const CommitOutcome& outcome);

    bool holding_ = false;
    tarvex::RateLimitedReport unknown_report_;
};
