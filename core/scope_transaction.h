#pragma once
// Brackets storage work in one transaction on one storage instance. The constructor
// begins it (and throws when the engine refuses, so no work runs outside a transaction it
// believes it has); Commit() commits at once and throws when the commit fails, so the
// caller learns it before reporting the batch saved; a scope left without a successful
// Commit() is rolled back. The destructor never throws.
class IDatabase;

class ScopeTransaction {
public:
    explicit ScopeTransaction(IDatabase& db);
    ~ScopeTransaction();
    ScopeTransaction(const ScopeTransaction&) = delete;
    ScopeTransaction& operator=(const ScopeTransaction&) = delete;

    // Commits the work of the scope; throws db_general_error_impl when the commit fails
    // (the storage instance has rolled it back by then). A second call does nothing.
    void Commit();
    bool committed() const { return commit_; }

private:
    bool commit_ = false;
    IDatabase& db_;
};
