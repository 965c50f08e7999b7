#include "followed_files.h"

#include "database.h"

FollowedFiles::FollowedFiles(const SQliteSettings& settings, OpenedFiles opened)
    : settings_(settings), files(std::move(opened))
{
}

const std::shared_ptr<database>& FollowedFiles::inUse()
{
    // Inside a transaction the files are the transaction's; they are looked at before the next.
    if (files.db && (inTransaction() || !moved()))
        return files.db;
    reopen();
    return files.db;
}

bool FollowedFiles::moved() const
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

void FollowedFiles::reopen()
{
    // The old connection runs nothing more, but stays until the new one is complete: it keeps
    // the shared in-memory message database alive meanwhile. When the files cannot be opened,
    // it goes all the same, and nothing stays open on a file that moved.
    const std::shared_ptr<database> old = std::move(files.db);
    files = openFiles(settings_, false);
}

bool FollowedFiles::inTransaction() const
{
    return files.db && !sqlite3_get_autocommit(files.db->handle);
}

void FollowedFiles::rollBack()
{
    if (inTransaction())
        files.db->exec(QStringLiteral("ROLLBACK TRANSACTION"));
}
