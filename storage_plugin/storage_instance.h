#pragma once
// Opens one storage instance from the program's settings: reads SQLITE_CONNECTION, opens
// a new connection (busy handler first, foreign keys on, the durable level set), builds the
// storage object, creates or migrates the schema, verifies the level read back on every
// schema and returns it. Every call gives an independent connection. Throws db_create_error
// (or std::runtime_error for the message database); nothing stays open when it throws.
//
// Only the process's first opening of a database file may create it, or its schema: a
// later one (a pooled connection, the storage worker's reopening) fails with a line naming
// the file when the file is gone, emptied or replaced by another database, so that nothing
// is written into a fresh database the operator would not know of while the real one is
// put back.
#include <QSettings>
#include <memory>

class IDatabase;

std::shared_ptr<IDatabase> open_storage_instance(QSettings& settings);
