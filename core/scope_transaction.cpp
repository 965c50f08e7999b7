#include "scope_transaction.h"

ScopeTransaction::ScopeTransaction(IDatabase& db) : db_(db)
{
    db_.BeginTransaction();
}

CommitOutcome ScopeTransaction::Commit()
{
    if (commit_)
        return {};
    commit_ = true;
    return db_.CommitTransaction();
}

ScopeTransaction::~ScopeTransaction()
{
    if (commit_)
        return;
    try {
        db_.RollbackTransaction();
    } catch (...) {
        // A rollback that fails leaves nothing to undo that the engine would not undo on close.
    }
}
