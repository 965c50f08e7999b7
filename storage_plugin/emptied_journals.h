#pragma once
// A commit's journal emptied where SQLite would remove it. With the rollback journal a commit
// ends in the journal's removal, made durable by a sync of the directory; the next commit
// makes the journal again, and its first sync syncs the directory once more. Two directory
// syncs per commit, each as slow as a file's. A journal whose header is zeroed holds nothing
// to roll back (SQLite reads a journal whose first byte is zero as no journal at all, as it
// does when it keeps its journal), so zeroing the header and syncing that is as good a commit
// point, and the next commit opens the same name without making it: no directory sync at all,
// as long as the name is known to be on disk.
// The journal keeps its length: cutting it would give its blocks back to the file system, a
// change of the file's map that a sync then has to write, and the next commit's journal would
// take them again. Records left past the next transaction's end fail the checksum seeded
// afresh in each header, which ends a rollback there (SQLite's own persistent journal relies
// on the same). A journal grown past kKeptBytesMost is cut to zero instead.
// A name is known to be on disk once a journal made under it was synced (the system syncs
// the directory at a made journal's first sync); it stops being known when the name is
// removed or a connection to its database closes. At that close an emptied journal is removed
// too, under the database's reserved lock so that no writer has it open.
// While its name is known, the journal is held open here, so that SQLite's question before
// each read, whether a journal is there, is answered from its first byte without opening it.
#include <sqlite3.h>

namespace emptied_journals {

// A journal longer than this is cut to zero bytes when it is emptied.
constexpr sqlite3_int64 kKeptBytesMost = 4 * 1024 * 1024;

// The flags to open `name` with: without SQLITE_OPEN_CREATE for a journal whose name is known
// to be on disk, so that its first sync need not sync the directory.
int openFlags(const char* name, int flags);
// A journal made under `name` (opened with SQLITE_OPEN_CREATE) was synced: its name is on disk.
void madeAndSynced(const char* name);
// The name is no longer known to be on disk: it is removed, or opening it failed.
void forget(const char* name);

// A journal emptied, waiting for the sync that makes its commit durable.
struct emptied;
// Empties the journal `name` in place of its removal, if its name is known to be on disk:
// what to sync at the unlock (finish()); null when it is not known or could not be emptied,
// and then it is to be removed as SQLite asked.
emptied* empty(sqlite3_vfs* system, const char* name);
// Syncs the emptied journal: once it returns SQLITE_OK, the commit is durable.
int finish(emptied* journal);

// Whether `name` is a journal emptied here that still holds nothing to roll back: the file
// held open is still the one under that name, and its first byte is zero. SQLite asks this,
// as whether the journal exists, before each read; any other journal is for the system's
// layer and SQLite's own look at it. Any thread.
bool quiet(const char* name);

// A connection to the database `name` (`database`, the system's file) is closing: the name of
// its journal is forgotten, and an emptied journal we left beside it goes.
void closing(sqlite3_vfs* system, sqlite3_file* database, const char* name);

} // namespace emptied_journals
