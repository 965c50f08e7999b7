#pragma once
// Syncs the directory that holds an open file, so that a name removed from it stays removed
// across a power cut. The file layer beneath is asked first, through a file control of this
// plug-in's own (a layer that keeps its directories itself answers it); one that does not know
// it leaves the sync to the system, by the directory's path.
#include <sqlite3.h>

namespace directory_sync {

// The file control: `arg` unused. Chosen far from SQLite's own (SQLITE_FCNTL_*).
constexpr int kFileControl = 0x74760001;

// Syncs the directory of `file`, opened at `path` (a full path, as SQLite names files);
// SQLITE_IOERR_DIR_FSYNC when the sync failed.
int of(sqlite3_file* file, const char* path);

} // namespace directory_sync
