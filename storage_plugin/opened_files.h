#pragma once
// The one opening sequence of a storage instance's files, for every instance the factory makes
// and for an instance that opens its files again: a new connection to the settings' main file
// (busy handler first, foreign keys on, the durable level set, the message hash function
// registered), the schema and its migrations, the message database attached, the commit marker
// in every file, and the durable level read back on each. Nothing of it stays open when it
// throws (db_create_error, or std::runtime_error when the message database cannot be attached
// or inspected).
//
// Only the process's first opening of the files (`first`) may create a file or its schema, and
// only in a file that holds nothing: a file with pages and without the plug-in's table is
// refused, as it is, and so is one with a journal beside it that is not its own
// (foreign_journal.h). It converts a file left in write-ahead-log mode to the rollback journal
// (refused, with a line saying how to convert it, when another process holds it in WAL, and
// refused, the file as it was, when the log beside it is not its own: foreign_wal.h), and
// removes the marks of writers gone long ago. Every opening refuses a file out of WAL mode with
// a non-empty `-wal` beside it, before the engine reads either (stale_wal.h). A later opening
// fails with a line naming the file when a file is gone, emptied or replaced by another
// database, so that nothing is written into a fresh database the operator would not know of
// while the real one is put back; and it refuses a file in WAL.
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "sqlite_settings.h"

class database;

struct OpenedFiles {
    std::shared_ptr<database> db;
    // Where the message tables live: "main", or "messages_db" when a message database is attached.
    QString messages_schema;
    // What the operator is to be told of these files (IDatabase::OperatorWarnings).
    QStringList warnings;
};

OpenedFiles openFiles(const SQliteSettings& settings, bool first);

// The schemas of the files' connection: "main", and "messages_db" when attached.
std::vector<QString> schemasOf(const OpenedFiles& files);
