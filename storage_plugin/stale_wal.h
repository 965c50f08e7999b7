#pragma once
// A write-ahead log that cannot belong to its file. SQLite never leaves a non-empty `-wal`
// beside a file out of WAL mode: leaving WAL mode, it checkpoints and deletes the log before it
// rewrites the header (bytes 18 and 19 both 1, rollback journal), and it deletes a log it finds
// beside an empty or missing file. Such a `-wal` was left from an earlier state of the file
// (put back from a copy, say) or comes from another file: the engine would read its old pages
// at the next transaction, and write them into the file at the close or at the conversion of a
// file in WAL, bringing back rows deleted since and losing rows written since. Every opening
// looks before the engine opens the file, and the file layer at every transaction
// (wal_access.h), so nothing of the log is read.
#include <QString>

struct sqlite3_vfs;

// Where the pair is found: at an opening of the files, or by the file layer under a connection
// that is open.
enum class StaleWalFound { at_opening, while_open };

// The text naming both files, and what to do, when a non-empty `-wal` lies beside `file` and
// `file` is not in WAL mode (in rollback journal mode, empty, missing, or no database); empty
// otherwise, and for URIs and in-memory names. The file's header is read through `layer`, the
// system's file layer, which keeps the process's locks on the file in place.
QString staleWalProblem(const QString& file, sqlite3_vfs* layer, StaleWalFound found);

// Throws db_create_error with that text when there is one (found at an opening).
void refuseStaleWal(const QString& file);
