#pragma once
// A thin layer over the system's SQLite file layer that gathers a rollback journal's writes
// into few system calls. SQLite journals each page it changes in three writes (page number,
// page, checksum), one system call each; on a virtual machine a call costs microseconds,
// and these were most of the storage thread's system time.
// Gathered bytes reach the journal before SQLite syncs, truncates or closes it, and before
// any write to a database file, so a page never reaches the database ahead of the journal
// record SQLite wrote for it: a crash leaves what it would leave without the layer, and
// nothing SQLite has synced is still held back. The journal's header (offset 0), whose zeroing
// is the commit when the journal is kept open, is written at once, so a commit that returned
// is in the file at every synchronous level. Reads and sizes see the gathered bytes.
// A commit's journal is synced before SQLite asks for the exclusive lock that keeps readers
// out (SQLite syncs it only once it holds that lock), and the sync that makes the commit
// durable (of the journal emptied in place of its removal, emptied_journals.h, or of the
// directory after the removal) waits until SQLite lowers that lock, before the commit returns;
// so readers wait only while the database itself reaches the disk: the journal's record count
// is written with its header (safe append: the journal only grows by appends between the
// commits that empty it), not once more after its records.
// The layer also never shows SQLite a `-wal` that SQLite did not leave beside its file
// (wal_access.h), so only the engine's own commits change a file opened through it, and it
// tells connections waiting for a lock when one is lowered (lock_releases.h).
#include <sqlite3.h>

namespace coalescing_vfs {

// Registers the layer once (not as the default) and returns its name for sqlite3_open_v2;
// null when it could not be registered, which opens with the system's own layer.
const char* name();

// Bytes gathered per file at most before they are written. The system's layer writes at
// most 128 KiB less one byte in one call and cuts anything longer short.
constexpr int kGatherBytes = 64 * 1024;

} // namespace coalescing_vfs
