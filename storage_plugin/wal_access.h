#pragma once
// The file layer's answer when SQLite asks whether a database's `-wal` exists, which it asks
// before every transaction on a file out of WAL mode. A -wal that SQLite never leaves beside
// its file (stale_wal.h) is not shown to it: the answer is a failure of the layer's own code,
// so the transaction fails before the engine reads a page of the log, as a condition of
// storage (storage keeps its writes and tries them again), and the file stays as it was. Once
// the -wal is moved aside, the next transaction goes on as before. Any thread.
#include <QString>
#include <sqlite3.h>

namespace wal_access {

// The refusal: an I/O error code that the engine leaves to file layers and never returns itself.
constexpr int refused = SQLITE_IOERR_VNODE;

// `system`'s answer for `name`, unless `name` is such a -wal.
int exists(sqlite3_vfs* system, const char* name, int flags, int* out);

// What a refusal on `handle` was about: the text naming the first file of the connection with
// such a -wal beside it, the -wal, and what to do; empty when none has one any more.
QString refusalOn(sqlite3* handle);

} // namespace wal_access
