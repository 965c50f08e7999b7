#pragma once
// Brackets storage work in one transaction on one storage instance. The constructor
// begins it (and throws when the engine refuses, so no work runs outside a transaction it
// believes it has); Commit() commits at once and returns how the commit ended (IDatabase), so
// the caller learns it before reporting the work saved; a scope left without Commit() is
// rolled back. The destructor never throws.
#include "idatabase.h"

class ScopeTransaction {
public:
    explicit ScopeTransaction(IDatabase& db);
    ~ScopeTransaction();
    ScopeTransaction(const ScopeTransaction&) = delete;
    ScopeTransaction& operator=(const ScopeTransaction&) = delete;

    // Commits the work of the scope. The transaction is over whatever the outcome: nothing is
    // rolled back at the end of the scope then. A second call does nothing (durable).
    CommitOutcome Commit();
    bool committed() const { return commit_; }

private:
    bool commit_ = false;
    IDatabase& db_;
};
