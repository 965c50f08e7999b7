#include "sqlite_database_direct.h"

#include "database.h"
#include "exceptions.h"

namespace {

// Marks nest under one name: each statement acts on the latest mark of that name.
const char* const savepoint_name = "tarvex_part";

} // namespace

SqliteDatabaseDirect::SqliteDatabaseDirect(const SQliteSettings& s, OpenedFiles opened)
    : settings(s), files(std::move(opened)), writer_id(newWriter())
{
}

SqliteDatabaseDirect::~SqliteDatabaseDirect()
{
    forgetWriter();
}

const std::shared_ptr<database>& SqliteDatabaseDirect::inUse()
{
    // Inside a transaction the files are the transaction's; they are looked at before the next.
    if (files.db && (!sqlite3_get_autocommit(files.db->handle) || !filesMoved()))
        return files.db;
    reopen();
    return files.db;
}

bool SqliteDatabaseDirect::filesMoved() const
{
    for (const QString& schema : schemasOf(files)) {
        // The engine's own test: the file at the path is not the one it has open (an in-memory
        // database, or a file layer that cannot tell, says nothing).
        int moved = 0;
        if (sqlite3_file_control(files.db->handle, schema.toUtf8().constData(), SQLITE_FCNTL_HAS_MOVED, &moved)
                == SQLITE_OK
            && moved)
            return true;
    }
    return false;
}

void SqliteDatabaseDirect::reopen()
{
    // The old connection runs nothing more, but stays until the new one is complete: it keeps
    // the shared in-memory message database alive meanwhile. When the files cannot be opened,
    // it goes all the same, and nothing stays open on a file that moved.
    const std::shared_ptr<database> old = std::move(files.db);
    files = openFiles(settings, false);
}

void SqliteDatabaseDirect::BeginTransaction()
{
    const std::shared_ptr<database>& db = inUse();
    const QString statement = QStringLiteral("BEGIN TRANSACTION");
    if (!db->exec(statement))
        throw db->failure(statement);
}

void SqliteDatabaseDirect::RollbackTransaction()
{
    if (!files.db || sqlite3_get_autocommit(files.db->handle))
        return;
    files.db->exec(QStringLiteral("ROLLBACK TRANSACTION"));
}

void SqliteDatabaseDirect::savepointStatement(const QString& statement)
{
    if (!files.db || sqlite3_get_autocommit(files.db->handle))
        throw db_general_error(statement, QStringLiteral("no transaction is open"));
    if (!files.db->exec(statement))
        throw files.db->failure(statement);
}

void SqliteDatabaseDirect::BeginSavepoint()
{
    savepointStatement(QStringLiteral("SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}

void SqliteDatabaseDirect::ReleaseSavepoint()
{
    savepointStatement(QStringLiteral("RELEASE SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}

void SqliteDatabaseDirect::RollbackToSavepoint()
{
    // ROLLBACK TO keeps the mark; the release after it removes it and keeps nothing.
    savepointStatement(QStringLiteral("ROLLBACK TO SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
    savepointStatement(QStringLiteral("RELEASE SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}
