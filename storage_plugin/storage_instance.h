#pragma once
// Opens one storage instance from the program's settings: reads SQLITE_CONNECTION, opens
// a new connection (foreign keys on, busy handler installed), builds the storage object,
// creates or migrates the schema and returns it. Every call gives an independent
// connection. Throws db_create_error (or std::runtime_error for the message database);
// nothing stays open when it throws.
#include <QSettings>
#include <memory>

class IDatabase;

std::shared_ptr<IDatabase> open_storage_instance(QSettings& settings);
