#pragma once
// A file layer that fails a directory sync on demand: registered as the process's default
// over the system's own (so the plugin's layer sits on top of it), it passes every call
// through, except that once armed, the next directory sync fails as a failed one does
// (SQLITE_IOERR_DIR_FSYNC): a deletion asked to sync its directory deletes the file first, and
// the plug-in's own request to sync a file's directory (directory_sync.h) fails at once. At
// synchronous EXTRA either one is how a commit's journal deletion is made durable: the
// transaction is in the database file by then, and COMMIT fails all the same. It can also run
// a step of the test's own just before the next database file is opened: the moment a writer
// reopens its files to look a failed commit up, where another writer's commit shows whether
// the look-up reads its own mark.
#include <functional>

namespace dir_sync_fault {

// Registers the layer once; call it before the engine's first open in the process.
void install();
// The next deletion with a directory sync fails after deleting.
void failNextDirSync();
// While on, every deletion with a directory sync fails after deleting.
void failEveryDirSync(bool on);
// Runs `step` once, just before the next database file (not a journal) is opened.
void beforeNextDatabaseOpen(std::function<void()> step);
// Failures injected so far.
int injected();
// Directory syncs that succeeded since the last injected failure: after one, the directory's
// state (the failed sync's deletion included) is on disk.
int dirSyncsSinceLastFailure();

} // namespace dir_sync_fault
