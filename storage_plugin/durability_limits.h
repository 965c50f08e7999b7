#pragma once
// Where the promise that an acknowledged message survives a stop and a power cut ends, for the
// plugin's settings: message tables kept in memory (DB_IN_MEMORY_FLAG), or a database file on a
// memory file system (tmpfs, ramfs). Each opening names them among its warnings to the operator.
#include <QString>
#include <QStringList>

#include "sqlite_settings.h"

namespace durability_limits {

// One text per place where the promise stops; empty when it holds.
QStringList of(const SQliteSettings& settings);

// Whether `path` (a database file name or SQLite URI, relative to the working directory) lies
// on a memory file system; a file not made yet is judged by its directory.
bool onMemoryFileSystem(const QString& path);

} // namespace durability_limits
