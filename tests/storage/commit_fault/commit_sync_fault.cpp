#include "commit_sync_fault.h"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "directory_sync.h"

namespace commit_sync_fault {
namespace {

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs layer{};
std::atomic<bool> armed{false};
std::atomic<bool> failing_all{false};
std::atomic<int> failures{0};
std::atomic<int> syncs_since_failure{0};
// Set and run on the test's own thread.
std::function<void()> before_database_open;

// Whether the sync asked for now is to fail.
bool armedNow() { return failing_all || armed.exchange(false); }

void failed()
{
    ++failures;
    syncs_since_failure = 0;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir)
{
    if (!sync_dir)
        return system_vfs->xDelete(system_vfs, name, sync_dir);
    if (!armedNow()) {
        const int rc = system_vfs->xDelete(system_vfs, name, sync_dir);
        if (rc == SQLITE_OK)
            ++syncs_since_failure;
        return rc;
    }
    const int rc = system_vfs->xDelete(system_vfs, name, 0);
    if (rc != SQLITE_OK)
        return rc;
    failed();
    return SQLITE_IOERR_DIR_FSYNC;
}

// The system's files keep their own methods, but for the file control that syncs a file's
// directory, and a journal's sync: each table of the system's gets a copy that answers the
// control, and one for journals that also watches their syncs.
std::mutex tables_lock;
std::map<std::pair<const sqlite3_io_methods*, bool>, sqlite3_io_methods> copies;
std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> originals;

const sqlite3_io_methods* originalOf(sqlite3_file* file)
{
    std::lock_guard<std::mutex> hold(tables_lock);
    return originals.at(file->pMethods);
}

int x_file_control(sqlite3_file* file, int op, void* arg)
{
    const sqlite3_io_methods* original = originalOf(file);
    if (op != directory_sync::kFileControl)
        return original->xFileControl(file, op, arg);
    if (armedNow()) {
        failed();
        return SQLITE_IOERR_DIR_FSYNC;
    }
    // Not known below: the plug-in's layer syncs by the directory's path.
    ++syncs_since_failure;
    return SQLITE_NOTFOUND;
}

// A journal that holds nothing to roll back (its first byte zero, or no bytes at all) is synced
// only when it was emptied in place of its removal.
int x_sync_journal(sqlite3_file* file, int flags)
{
    const sqlite3_io_methods* original = originalOf(file);
    unsigned char first = 1;
    const int read = original->xRead(file, &first, 1, 0);
    if ((read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ) || first != 0)
        return original->xSync(file, flags);
    if (armedNow()) {
        failed();
        return SQLITE_IOERR_FSYNC;
    }
    const int rc = original->xSync(file, flags);
    if (rc == SQLITE_OK)
        ++syncs_since_failure;
    return rc;
}

const sqlite3_io_methods* watching(const sqlite3_io_methods* system, bool journal)
{
    std::lock_guard<std::mutex> hold(tables_lock);
    auto found = copies.find({system, journal});
    if (found == copies.end()) {
        sqlite3_io_methods copy = *system;
        copy.xFileControl = x_file_control;
        if (journal)
            copy.xSync = x_sync_journal;
        found = copies.emplace(std::make_pair(system, journal), copy).first;
        originals.emplace(&found->second, system);
    }
    return &found->second;
}

// A journal by its name as well: the plug-in holds an emptied one open as a database file.
bool isJournal(const char* name, int flags)
{
    static const std::string suffix = "-journal";
    const std::string n = name ? name : "";
    return (flags & SQLITE_OPEN_MAIN_JOURNAL) ||
           (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0);
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags)
{
    const bool journal = isJournal(name, flags);
    if ((flags & SQLITE_OPEN_MAIN_DB) && !journal && before_database_open) {
        const std::function<void()> step = std::move(before_database_open);
        before_database_open = nullptr;
        step();
    }
    const int rc = system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
    if (file->pMethods)
        file->pMethods = watching(file->pMethods, journal);
    return rc;
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return system_vfs->xAccess(system_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return system_vfs->xFullPathname(system_vfs, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return system_vfs->xDlOpen(system_vfs, name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { system_vfs->xDlError(system_vfs, size, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return system_vfs->xDlSym(system_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { system_vfs->xDlClose(system_vfs, handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return system_vfs->xRandomness(system_vfs, size, out); }
int x_sleep(sqlite3_vfs*, int microseconds) { return system_vfs->xSleep(system_vfs, microseconds); }
int x_current_time(sqlite3_vfs*, double* out) { return system_vfs->xCurrentTime(system_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int size, char* out) { return system_vfs->xGetLastError(system_vfs, size, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out)
{
    return system_vfs->xCurrentTimeInt64(system_vfs, out);
}

bool register_layer()
{
    system_vfs = sqlite3_vfs_find(nullptr);
    if (!system_vfs)
        return false;
    // The files are the system's own: the layer changes deletions and a few of their methods.
    layer.iVersion = system_vfs->iVersion < 2 ? system_vfs->iVersion : 2;
    layer.szOsFile = system_vfs->szOsFile;
    layer.mxPathname = system_vfs->mxPathname;
    layer.zName = "tarvex-test-dir-sync-fault";
    layer.xOpen = x_open;
    layer.xDelete = x_delete;
    layer.xAccess = x_access;
    layer.xFullPathname = x_full_pathname;
    layer.xDlOpen = x_dl_open;
    layer.xDlError = x_dl_error;
    layer.xDlSym = x_dl_sym;
    layer.xDlClose = x_dl_close;
    layer.xRandomness = x_randomness;
    layer.xSleep = x_sleep;
    layer.xCurrentTime = x_current_time;
    layer.xGetLastError = x_get_last_error;
    if (layer.iVersion >= 2)
        layer.xCurrentTimeInt64 = x_current_time_int64;
    return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
}

} // namespace

void install()
{
    static const bool installed = register_layer();
    (void)installed;
}

void failNextCommitSync() { armed = true; }

void failEveryCommitSync(bool on) { failing_all = on; }

void beforeNextDatabaseOpen(std::function<void()> step) { before_database_open = std::move(step); }

int injected() { return failures; }

int commitSyncsSinceLastFailure() { return syncs_since_failure; }

} // namespace commit_sync_fault
