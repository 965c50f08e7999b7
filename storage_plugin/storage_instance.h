#pragma once
// Opens one storage instance from the program's settings: reads SQLITE_CONNECTION, sets up the
// engine once for the process, and opens the files by the one opening sequence
// (opened_files.h), as the process's first opening of them or as a later one. Every call gives
// an independent connection. Throws db_create_error (or std::runtime_error for the message
// database); nothing stays open when it throws.
#include <QSettings>
#include <memory>

class IDatabase;

std::shared_ptr<IDatabase> open_storage_instance(QSettings& settings);
