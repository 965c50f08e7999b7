#pragma once
// A write-ahead log beside a file in WAL mode that is not the file's own. The process's first
// opening converts a file in WAL mode to the rollback journal, and the conversion writes what
// the log holds into the file for good: a log of another database, or of an earlier state of
// the file (a copy put back with its log, say), would put its pages in place of the file's,
// and the server would find its rows gone and start on a fresh schema. The log is taken for
// the file's own only when its pages have the file's page size, it carries the salts of the
// log that the index beside it (`-shm`) last held, when there is one, and the file read
// through it holds the plug-in's tables. Otherwise the opening is refused, both files as they
// were, with a line naming both.
#include <QString>

class database;

// Before the engine opens `file` (it rebuilds the index when it does): throws db_create_error
// when `file` is in WAL mode and the non-empty `-wal` beside it holds pages of another size,
// or other salts than the log its index last held. Reads the log and its index with
// descriptors of its own: only for the process's first opening of the file.
void refuseForeignWalHeaders(const QString& file);

// Once the engine has opened `file` as `schema` of `db`, in WAL mode, and before anything is
// written: throws db_create_error when a non-empty `-wal` lies beside it and, read through it,
// `schema` holds no `table`. The connection's close leaves the log as it is (database::open).
void refuseForeignWalContent(database& db, const QString& schema, const QString& file, const QString& table);
