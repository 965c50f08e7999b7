#include "scope_transaction.h"

#include "idatabase.h"

ScopeTransaction::ScopeTransaction(IDatabase& db) : db_(db)
{
    db_.BeginTransaction();
}

void ScopeTransaction::Commit()
{
    if (commit_)
        return;
    db_.CommitTransaction();
    commit_ = true;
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
