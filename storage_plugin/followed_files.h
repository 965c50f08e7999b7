#pragma once
// The files of one storage instance, followed: the connection of their opening (opened_files.h)
// for as long as they stay where they were opened. Outside a transaction, each use first asks
// the engine whether a file it has open has moved (renamed, removed or replaced at its path
// since it was opened). If one has, the connection is let go and the files are opened again by
// the one opening sequence, as a later opening (nothing created); while that fails, the use
// throws and no connection stays. Inside a transaction the files are the transaction's.
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "opened_files.h"
#include "sqlite_settings.h"

class database;

class FollowedFiles {
public:
    FollowedFiles(const SQliteSettings& settings, OpenedFiles files);

    // The connection for the next use, following files that moved. Throws what the opening
    // throws when the files cannot be opened again.
    const std::shared_ptr<database>& inUse();
    // The connection as it stands (none while the files cannot be opened again).
    const std::shared_ptr<database>& connection() const { return files.db; }
    // Whether a file the connection has open is no longer the one at its path.
    bool moved() const;
    // The files opened afresh, taking the place of the old connection once complete. Throws
    // what the opening throws; no connection stays then.
    void reopen();

    // A transaction is open on the connection.
    bool inTransaction() const;
    // Rolls back the open transaction; never throws; nothing open: nothing to do.
    void rollBack();

    const QString& messagesSchema() const { return files.messages_schema; }
    std::vector<QString> schemas() const { return schemasOf(files); }
    const QStringList& warnings() const { return files.warnings; }
    const SQliteSettings& settings() const { return settings_; }

private:
    SQliteSettings settings_;
    OpenedFiles files;
};
