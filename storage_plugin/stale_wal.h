#pragma once
// A write-ahead log that cannot belong to its file. SQLite never leaves a file in rollback
// journal mode (header bytes 18 and 19 both 1) with a non-empty `-wal` beside it: leaving WAL
// mode, it checkpoints and deletes the log before it rewrites the header. Such a `-wal` was
// left from an earlier state of the file (put back from a copy, say); the engine would read
// its old pages at the next opening, and the conversion of a file in WAL would then make them
// permanent, bringing back rows deleted since and losing rows written since. Looked at before
// the engine opens the file, so nothing of the log is read.
#include <QString>

// Throws db_create_error naming both files, and what to do, when `file` is a database in
// rollback journal mode with a non-empty `-wal` beside it. A file that is missing, is not a
// database, or is in WAL mode is left to the engine; so are URIs and in-memory names.
void refuseStaleWal(const QString& file);
