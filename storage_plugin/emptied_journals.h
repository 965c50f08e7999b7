#pragma once
// A commit's journal emptied where SQLite would remove it. With the rollback journal a commit
// ends in the journal's removal, made durable by a sync of the directory; the next commit
// makes the journal again, and its first sync syncs the directory once more. Two directory
// syncs per commit, each as slow as a file's. A journal whose first byte is zero holds nothing
// to roll back (SQLite reads such a journal as no journal at all, as it does when it keeps its
// journal), so zeroing that byte and syncing it is as good a commit point, and the next commit
// opens the same name without making it: no directory sync at all, as long as the name is
// known to be on disk.
// The journal is then cut to nothing, so that the next transaction's journal only grows by
// appends, which is what the file layer promises SQLite (coalescing_vfs.cpp, safe append): a
// journal written over an earlier one's records could be left by a power cut with a record made
// of both, which its checksum (a sample of one byte in 200) need not tell from a whole one, and
// whose rollback would write it into the database. The cut gives the journal's blocks back to
// the file system, so the emptying's sync and the next journal's first sync write the file's
// map too: a commit of one uplink costs more than with a journal that keeps its length, though
// it makes no more syncs.
// A name is known to be on disk once a journal made under it was synced (the system syncs
// the directory at a made journal's first sync); it stops being known when the name is
// removed or a connection to its database closes. At that close an emptied journal is removed
// too, under the database's reserved lock so that no writer has it open.
// While its name is known, the journal is held open here, so that SQLite's question before
// each read, whether a journal is there, is answered from its first byte without opening it.
#include <sqlite3.h>

namespace emptied_journals {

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
