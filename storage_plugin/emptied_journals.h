#pragma once
// A commit's journal emptied where SQLite would remove it. With the rollback journal a commit
// ends in the journal's removal, made durable by a sync of the directory; the next commit
// makes the journal again, and its first sync syncs the directory once more. Two directory
// syncs per commit, each as slow as a file's. A journal of zero bytes holds nothing to roll
// back (SQLite takes it for no journal at all), so cutting it to zero and syncing that is as
// good a commit point, and the next commit opens the same name without making it: no
// directory sync at all, as long as the name is known to be on disk.
// A name is known to be on disk once a journal made under it was synced (the system syncs
// the directory at a made journal's first sync); it stops being known when the name is
// removed or a connection to its database closes. At that close an empty journal is removed
// too, under the database's reserved lock so that no writer has it open.
#include <sqlite3.h>

namespace emptied_journals {

// The flags to open `name` with: without SQLITE_OPEN_CREATE for a journal whose name is known
// to be on disk, so that its first sync need not sync the directory.
int openFlags(const char* name, int flags);
// A journal made under `name` (opened with SQLITE_OPEN_CREATE) was synced: its name is on disk.
void madeAndSynced(const char* name);
// The name is no longer known to be on disk: it is removed, or opening it failed.
void forget(const char* name);

// Empties the journal `name` in place of its removal, if its name is known to be on disk:
// the file to sync at the unlock (finish()); null when it is not known or could not be
// emptied, and then it is to be removed as SQLite asked.
sqlite3_file* empty(sqlite3_vfs* system, const char* name);
// Syncs the emptied journal and closes it: once it returns SQLITE_OK, the commit is durable.
int finish(sqlite3_file* journal);

// A connection to the database `name` (`database`, the system's file) is closing: the name of
// its journal is forgotten, and an empty journal we left beside it goes.
void closing(sqlite3_vfs* system, sqlite3_file* database, const char* name);

} // namespace emptied_journals
