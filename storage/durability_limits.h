#pragma once
// Where the promise that an acknowledged message survives a restart and a power cut stops,
// for the storage the settings file configures (section SQLITE_CONNECTION, as the storage
// plugin reads it): messages kept in memory (DB_IN_MEMORY_FLAG), or a database file on a
// memory file system (tmpfs, ramfs). The server says so in a Warning line at start.
#include <QString>
#include <QStringList>

namespace durability_limits {

// One text per place where the promise stops; empty when it holds.
QStringList of(const QString& iniFile);

// Writes each of them to the main log as a Warning.
void warnAtStart(const QString& iniFile);

// Whether `path` (a database file name or SQLite URI, relative to the working directory) lies
// on a memory file system; a file not made yet is judged by its directory.
bool onMemoryFileSystem(const QString& path);

} // namespace durability_limits
