#include "coalescing_vfs.h"

#include "lock_releases.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "directory_sync.h"
#include "emptied_journals.h"
#include "wal_access.h"

namespace coalescing_vfs {
namespace {

const char* const kName = "tarvex-coalescing";

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs layer{};

// One open file: ours first (SQLite sees only `base`), the system's file right behind it in
// the same allocation. Only journals gather: their writes are appends, three per page.
struct gathered_file {
    sqlite3_file base;
    sqlite3_file* real;
    bool gathers;
    bool is_database;
    int held_level; // the lock this connection holds on the file (SQLITE_LOCK_*)
    // A database whose commit ended in its journal's removal, to be made durable by a sync of
    // the directory, or in its emptying, by a sync of the emptied journal (held here): either
    // waits until the lock is lowered (x_delete).
    bool directory_sync_due;
    emptied_journals::emptied* emptied_journal;
    const char* name; // SQLite keeps it unchanged until the close; null for a nameless file
    std::mutex* lock; // guards the pending bytes: a database write on another thread may write them
    char* pending;
    sqlite3_int64 pending_at;
    int pending_bytes;
    // A journal: nothing was written to it or cut from it since its last sync succeeded.
    bool synced;
    // A journal: how its sync ahead of the lock failed, told at SQLite's own sync.
    int failed_sync_ahead;
    // A journal made by this open, whose name is on disk once it is synced.
    bool made;
};

gathered_file* of(sqlite3_file* file)
{
    return reinterpret_cast<gathered_file*>(file);
}

// The open journals. A database write first writes whatever they hold, so no page reaches a
// database file before the journal bytes SQLite wrote ahead of it; with synchronous OFF,
// nothing else would keep that order.
std::mutex open_journals_lock;
std::set<gathered_file*> open_journals;

// The database files this thread's connections hold the exclusive lock on: a connection locks,
// commits and removes its journal on one thread. Plain values only: the plug-in is loaded at
// run time, and a thread-local with a destructor there is more than the leak checker's thread
// scan copes with. A commit holds one file, or two with an attached message file; one beyond
// the room is simply not followed, and its journal's removal syncs the directory as SQLite asks.
constexpr int kHeldExclusiveMost = 8;
thread_local gathered_file* held_exclusive[kHeldExclusiveMost];
thread_local int held_exclusive_count = 0;

void hold_exclusive(gathered_file* f)
{
    if (held_exclusive_count < kHeldExclusiveMost)
        held_exclusive[held_exclusive_count++] = f;
}

void forget_exclusive(gathered_file* f)
{
    gathered_file** end = held_exclusive + held_exclusive_count;
    held_exclusive_count = int(std::remove(held_exclusive, end, f) - held_exclusive);
}

// The database this thread holds the exclusive lock on whose journal `name` is; null if none.
gathered_file* committing_database_of(const char* name)
{
    for (int i = 0; i < held_exclusive_count; ++i)
        if (held_exclusive[i]->name && name == std::string(held_exclusive[i]->name) + "-journal")
            return held_exclusive[i];
    return nullptr;
}

int write_pending(gathered_file* f)
{
    if (f->pending_bytes == 0)
        return SQLITE_OK;
    const int rc = f->real->pMethods->xWrite(f->real, f->pending, f->pending_bytes, f->pending_at);
    // Kept when the write failed (a full disk): SQLite was told these bytes were written and
    // may read them back to undo a statement, so reads go on seeing them and a later flush
    // tries again. They leave only with the journal's close or truncation.
    if (rc == SQLITE_OK)
        f->pending_bytes = 0;
    return rc;
}

int flush(gathered_file* f)
{
    if (!f->gathers)
        return SQLITE_OK;
    std::lock_guard<std::mutex> hold(*f->lock);
    return write_pending(f);
}

int flush_journals()
{
    std::lock_guard<std::mutex> hold(open_journals_lock);
    for (gathered_file* journal : open_journals)
        if (const int rc = flush(journal); rc != SQLITE_OK)
            return rc;
    return SQLITE_OK;
}

int gather(gathered_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    std::lock_guard<std::mutex> hold(*f->lock);
    f->synced = false;
    if (f->pending_bytes > 0 && offset == f->pending_at + f->pending_bytes &&
        f->pending_bytes + amount <= kGatherBytes) {
        std::memcpy(f->pending + f->pending_bytes, data, static_cast<std::size_t>(amount));
        f->pending_bytes += amount;
        return SQLITE_OK;
    }
    if (const int rc = write_pending(f); rc != SQLITE_OK)
        return rc;
    if (amount > kGatherBytes / 2)
        return f->real->pMethods->xWrite(f->real, data, amount, offset);
    if (!f->pending && !(f->pending = static_cast<char*>(std::malloc(kGatherBytes))))
        return f->real->pMethods->xWrite(f->real, data, amount, offset);
    std::memcpy(f->pending, data, static_cast<std::size_t>(amount));
    f->pending_at = offset;
    f->pending_bytes = amount;
    return SQLITE_OK;
}

// The last step of a commit that ended in its journal's removal or emptying: making that
// durable. Once it succeeds, a power cut keeps the commit.
int make_commit_durable(gathered_file* f)
{
    int rc = SQLITE_OK;
    if (emptied_journals::emptied* journal = std::exchange(f->emptied_journal, nullptr))
        rc = emptied_journals::finish(journal);
    if (std::exchange(f->directory_sync_due, false)) {
        const int synced = directory_sync::of(f->real, f->name);
        rc = rc != SQLITE_OK ? rc : synced;
    }
    return rc;
}

int x_close(sqlite3_file* file)
{
    gathered_file* f = of(file);
    if (f->gathers) {
        std::lock_guard<std::mutex> hold(open_journals_lock);
        open_journals.erase(f);
    }
    forget_exclusive(f);
    const int synced = make_commit_durable(f);
    if (f->is_database)
        emptied_journals::closing(system_vfs, f->real, f->name);
    // A journal is closed when its transaction is over; bytes that still cannot be written
    // are no longer needed, since no database page was written after them.
    const int flushed = flush(f);
    const int closed = f->real->pMethods->xClose(f->real);
    std::free(f->pending);
    delete f->lock;
    if (synced != SQLITE_OK)
        return synced;
    return flushed != SQLITE_OK ? flushed : closed;
}

// A journal is read with its gathered bytes laid over what is in the file, so reading
// never depends on writing.
int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset)
{
    gathered_file* f = of(file);
    if (!f->gathers)
        return f->real->pMethods->xRead(f->real, data, amount, offset);
    std::lock_guard<std::mutex> hold(*f->lock);
    int rc = f->real->pMethods->xRead(f->real, data, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    const sqlite3_int64 pending_end = f->pending_at + f->pending_bytes;
    const sqlite3_int64 from = std::max(offset, f->pending_at);
    const sqlite3_int64 to = std::min(offset + amount, pending_end);
    if (f->pending_bytes > 0 && from < to)
        std::memcpy(static_cast<char*>(data) + (from - offset), f->pending + (from - f->pending_at),
                    static_cast<std::size_t>(to - from));
    // The system's layer zero-fills a short read; what the gathered bytes cover is not short.
    if (rc == SQLITE_IOERR_SHORT_READ && f->pending_bytes > 0 && offset + amount <= pending_end)
        rc = SQLITE_OK;
    return rc;
}

// The header at the journal's start is not an append: zeroed, it is what marks a transaction
// committed when the journal stays (exclusive locking, a persistent journal). A commit that
// returned must be in the file even without syncs, so the header goes straight there, behind
// whatever was gathered before it.
int write_header(gathered_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    std::lock_guard<std::mutex> hold(*f->lock);
    f->synced = false;
    if (const int rc = write_pending(f); rc != SQLITE_OK)
        return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    gathered_file* f = of(file);
    if (f->gathers)
        return offset == 0 ? write_header(f, data, amount, offset) : gather(f, data, amount, offset);
    if (f->is_database)
        if (const int rc = flush_journals(); rc != SQLITE_OK)
            return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size)
{
    gathered_file* f = of(file);
    if (f->is_database) {
        if (const int rc = flush_journals(); rc != SQLITE_OK)
            return rc;
    } else if (f->gathers) {
        std::lock_guard<std::mutex> hold(*f->lock);
        f->synced = false;
        // Bytes past the new end are gone anyway; anything before it goes to the file first.
        if (size <= f->pending_at)
            f->pending_bytes = 0;
        else if (const int rc = write_pending(f); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xTruncate(f->real, size);
}

// Syncs what is gathered and written; the caller holds the journal's mutex.
int sync_journal(gathered_file* f, int flags)
{
    int rc = write_pending(f);
    if (rc == SQLITE_OK)
        rc = f->real->pMethods->xSync(f->real, flags);
    f->synced = rc == SQLITE_OK;
    if (f->synced && std::exchange(f->made, false))
        emptied_journals::madeAndSynced(f->name);
    return rc;
}

int x_sync(sqlite3_file* file, int flags)
{
    gathered_file* f = of(file);
    if (!f->gathers)
        return f->real->pMethods->xSync(f->real, flags);
    std::lock_guard<std::mutex> hold(*f->lock);
    // A sync that failed ahead of the lock is this one failing: the system may have dropped
    // the unwritten pages with its error, so a second try could succeed with them lost.
    if (const int failed = std::exchange(f->failed_sync_ahead, SQLITE_OK); failed != SQLITE_OK)
        return failed;
    if (f->synced)
        return SQLITE_OK;
    return sync_journal(f, flags);
}

// Before a commit writes the database, SQLite takes the file's exclusive lock, which keeps
// every reader out, and only then syncs the journal it has written: most of a commit's wait
// for the disk fell inside the lock. The journal holds every page the transaction changed by
// the time the lock is asked for (storage's commits see that the file's first page, which
// SQLite changes at every commit, is among them: commit_settling.cpp), so it is synced here,
// still under the reserved lock that readers pass, and SQLite's own sync of it then finds
// nothing new and returns at once. Syncing earlier never weakens the order SQLite relies on:
// the journal is on disk before any page of the database is written, and whatever is written
// to it later is synced by SQLite as before. Only the journal of this database file, which
// only the connection asking can have open.
void sync_journal_ahead(const gathered_file* database)
{
    if (!database->name)
        return;
    const std::string journal_name = std::string(database->name) + "-journal";
    // Held throughout, as flush_journals() holds it, so no journal is closed meanwhile.
    std::lock_guard<std::mutex> hold(open_journals_lock);
    for (gathered_file* journal : open_journals) {
        if (!journal->name || journal_name != journal->name)
            continue;
        std::lock_guard<std::mutex> hold_journal(*journal->lock);
        if (journal->synced || journal->failed_sync_ahead != SQLITE_OK)
            continue;
        if (const int rc = sync_journal(journal, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
            journal->failed_sync_ahead = rc;
    }
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size)
{
    gathered_file* f = of(file);
    const int rc = f->real->pMethods->xFileSize(f->real, size);
    if (rc != SQLITE_OK || !f->gathers)
        return rc;
    std::lock_guard<std::mutex> hold(*f->lock);
    if (f->pending_bytes > 0)
        *size = std::max(*size, f->pending_at + f->pending_bytes);
    return rc;
}

int x_lock(sqlite3_file* file, int level)
{
    gathered_file* f = of(file);
    if (f->is_database && level == SQLITE_LOCK_EXCLUSIVE && f->held_level >= SQLITE_LOCK_RESERVED &&
        f->held_level < SQLITE_LOCK_EXCLUSIVE)
        sync_journal_ahead(f);
    lock_releases::tryingLock();
    const int rc = f->real->pMethods->xLock(f->real, level);
    if (rc != SQLITE_OK)
        return rc;
    if (f->is_database && level == SQLITE_LOCK_EXCLUSIVE && f->held_level < SQLITE_LOCK_EXCLUSIVE)
        hold_exclusive(f);
    f->held_level = std::max(f->held_level, level);
    return rc;
}

int x_unlock(sqlite3_file* file, int level)
{
    gathered_file* f = of(file);
    const int rc = f->real->pMethods->xUnlock(f->real, level);
    // Only a lock given up wakes anyone: SQLite also unlocks after a try that got nothing.
    if (rc == SQLITE_OK && level < f->held_level) {
        if (f->held_level == SQLITE_LOCK_EXCLUSIVE)
            forget_exclusive(f);
        f->held_level = level;
        lock_releases::released();
    }
    if (level >= SQLITE_LOCK_EXCLUSIVE)
        return rc;
    // Readers are let in first: the database is written and synced, its journal gone or empty.
    const int durable = make_commit_durable(f);
    return rc != SQLITE_OK ? rc : durable;
}

int x_check_reserved_lock(sqlite3_file* file, int* out)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xCheckReservedLock(real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xFileControl(real, op, arg);
}

int x_sector_size(sqlite3_file* file)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xSectorSize(real);
}

// Safe append lets SQLite write the journal's record count as "up to the journal's end" with
// its header, instead of once more after the records, each write followed by a sync. That
// second sync would fall while readers are locked out. It is safe because the journal is
// synced whole before any page reaches the database (ahead of the lock here, or by SQLite
// before it writes pages), and it only ever grows by appends: it is cut to nothing where a
// commit empties it (emptied_journals.h), and the file systems the server runs on (ext4 and
// XFS as they mount by default) write a file's appended bytes before they move its end. A cut
// while the journal is written leaves it shorter, its records whole; the one cut short is not
// counted.
int x_device_characteristics(sqlite3_file* file)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xDeviceCharacteristics(real) | SQLITE_IOCAP_SAFE_APPEND;
}

int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xShmMap(real, page, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xShmLock(real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file)
{
    sqlite3_file* real = of(file)->real;
    real->pMethods->xShmBarrier(real);
}

int x_shm_unmap(sqlite3_file* file, int remove)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xShmUnmap(real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xFetch(real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    sqlite3_file* real = of(file)->real;
    return real->pMethods->xUnfetch(real, offset, page);
}

// One table per version the system's files may report, so SQLite never calls a method the
// file underneath lacks.
sqlite3_io_methods methods_of_version(int version)
{
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}

const sqlite3_io_methods io_methods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

const sqlite3_io_methods* methods_for(const sqlite3_io_methods* real)
{
    const int version = std::clamp(real->iVersion, 1, 3);
    return &io_methods[version - 1];
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags)
{
    gathered_file* f = of(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->base.pMethods = nullptr;
    f->real->pMethods = nullptr;
    int open_flags = emptied_journals::openFlags(name, flags);
    int rc = system_vfs->xOpen(system_vfs, name, f->real, open_flags, out_flags);
    if (!f->real->pMethods && open_flags != flags) {
        // Removed behind our back: made again, as SQLite asked.
        emptied_journals::forget(name);
        open_flags = flags;
        rc = system_vfs->xOpen(system_vfs, name, f->real, open_flags, out_flags);
    }
    if (!f->real->pMethods)
        return rc;
    f->is_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->held_level = SQLITE_LOCK_NONE;
    f->directory_sync_due = false;
    f->emptied_journal = nullptr;
    f->name = name;
    f->lock = (flags & SQLITE_OPEN_MAIN_JOURNAL) ? new (std::nothrow) std::mutex : nullptr;
    f->gathers = f->lock != nullptr;
    f->pending = nullptr;
    f->pending_at = 0;
    f->pending_bytes = 0;
    f->synced = false;
    f->failed_sync_ahead = SQLITE_OK;
    f->made = f->gathers && (open_flags & SQLITE_OPEN_CREATE);
    f->base.pMethods = methods_for(f->real->pMethods);
    if (f->gathers) {
        std::lock_guard<std::mutex> hold(open_journals_lock);
        open_journals.insert(f);
    }
    return rc;
}

// A commit ends with its journal's removal, which at synchronous EXTRA SQLite makes durable
// by syncing the directory, all under the exclusive lock that keeps readers out. The journal
// is emptied instead where it can be (emptied_journals.h). The file is complete by then; only
// the commit's durability is left, so the sync waits until SQLite lowers the lock (x_unlock),
// which it does before the commit returns: readers come in while the sync reaches the disk,
// and the commit still returns only once it has. Any other removal goes as asked.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir)
{
    gathered_file* committing = sync_dir ? committing_database_of(name) : nullptr;
    if (committing && !committing->emptied_journal) {
        committing->emptied_journal = emptied_journals::empty(system_vfs, name);
        if (committing->emptied_journal)
            return SQLITE_OK;
    }
    emptied_journals::forget(name);
    if (!committing)
        return system_vfs->xDelete(system_vfs, name, sync_dir);
    const int rc = system_vfs->xDelete(system_vfs, name, 0);
    if (rc == SQLITE_OK)
        committing->directory_sync_due = true;
    return rc;
}

// SQLite asks whether the journal exists before each read, and opens one that does to read its
// first byte. A journal emptied here is answered from that byte without the opening.
int x_access(sqlite3_vfs*, const char* name, int flags, int* out)
{
    if (flags == SQLITE_ACCESS_EXISTS && emptied_journals::quiet(name)) {
        *out = 0;
        return SQLITE_OK;
    }
    return wal_access::exists(system_vfs, name, flags, out);
}

int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return system_vfs->xFullPathname(system_vfs, name, size, out);
}

void* x_dl_open(sqlite3_vfs*, const char* name)
{
    return system_vfs->xDlOpen(system_vfs, name);
}

void x_dl_error(sqlite3_vfs*, int size, char* out)
{
    system_vfs->xDlError(system_vfs, size, out);
}

void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return system_vfs->xDlSym(system_vfs, handle, symbol);
}

void x_dl_close(sqlite3_vfs*, void* handle)
{
    system_vfs->xDlClose(system_vfs, handle);
}

int x_randomness(sqlite3_vfs*, int size, char* out)
{
    return system_vfs->xRandomness(system_vfs, size, out);
}

int x_sleep(sqlite3_vfs*, int microseconds)
{
    return system_vfs->xSleep(system_vfs, microseconds);
}

int x_current_time(sqlite3_vfs*, double* out)
{
    return system_vfs->xCurrentTime(system_vfs, out);
}

int x_get_last_error(sqlite3_vfs*, int size, char* out)
{
    return system_vfs->xGetLastError(system_vfs, size, out);
}

int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out)
{
    return system_vfs->xCurrentTimeInt64(system_vfs, out);
}

const char* register_layer()
{
    system_vfs = sqlite3_vfs_find(nullptr);
    if (!system_vfs)
        return nullptr;
    // Version 2 adds only the millisecond clock; the system-call hooks of version 3 are for
    // SQLite's own tests.
    layer.iVersion = std::min(system_vfs->iVersion, 2);
    layer.szOsFile = static_cast<int>(sizeof(gathered_file)) + system_vfs->szOsFile;
    layer.mxPathname = system_vfs->mxPathname;
    layer.zName = kName;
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
    return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? kName : nullptr;
}

} // namespace

const char* name()
{
    static const char* const registered = register_layer();
    return registered;
}

} // namespace coalescing_vfs
