#pragma once
// A file layer that fails, on demand, the sync that makes a commit durable: registered as the
// process's default over the system's own (so the plugin's layer sits on top of it), it passes
// every call through, except that once armed, the next such sync fails as a failed one does.
// That sync is any of: a deletion asked to sync its directory (the file is deleted first, and
// SQLITE_IOERR_DIR_FSYNC returned), the plug-in's own request to sync a file's directory
// (directory_sync.h), or the sync of a journal emptied in place (emptied_journals.h). At
// synchronous EXTRA each one is how a commit's end is made durable: the transaction is in the
// database file by then, and COMMIT fails all the same. It can also run a step of the test's
// own just before the next database file is opened: the moment a writer reopens its files to
// look a failed commit up, where another writer's commit shows whether the look-up reads its
// own mark.
#include <functional>

namespace commit_sync_fault {

// Registers the layer once; call it before the engine's first open in the process.
void install();
// The next sync that makes a commit durable fails.
void failNextCommitSync();
// While on, every sync that makes a commit durable fails.
void failEveryCommitSync(bool on);
// Runs `step` once, just before the next database file (not a journal) is opened.
void beforeNextDatabaseOpen(std::function<void()> step);
// Failures injected so far.
int injected();
// Syncs that made a commit durable since the last injected failure: after one, the commit that
// failed (its journal's end included) is on disk.
int commitSyncsSinceLastFailure();

} // namespace commit_sync_fault
