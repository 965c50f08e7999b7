#include "emptied_journals.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lock_releases.h"

namespace emptied_journals {
namespace {

std::mutex on_disk_lock;
std::set<std::string> on_disk; // journal names known to be on disk

bool known(const char* name)
{
    std::lock_guard<std::mutex> hold(on_disk_lock);
    return on_disk.count(name) > 0;
}

// Forgets the name; whether it was known.
bool forgot(const std::string& name)
{
    std::lock_guard<std::mutex> hold(on_disk_lock);
    return on_disk.erase(name) > 0;
}

struct freed {
    void operator()(sqlite3_file* f) const { std::free(f); }
};
using system_file = std::unique_ptr<sqlite3_file, freed>;

// The system's file `name` opened with `flags`; null if it could not be.
system_file opened(sqlite3_vfs* system, const char* name, int flags)
{
    system_file f(static_cast<sqlite3_file*>(std::calloc(1, std::size_t(system->szOsFile))));
    if (!f)
        return nullptr;
    system->xOpen(system, name, f.get(), flags, nullptr);
    // A file the system could not open has no methods, and needs no close.
    return f->pMethods ? std::move(f) : nullptr;
}

void close(system_file f)
{
    f->pMethods->xClose(f.get());
}

bool holdsNothing(sqlite3_vfs* system, const char* journal)
{
    system_file f = opened(system, journal, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL);
    if (!f)
        return false;
    sqlite3_int64 size = -1;
    const int rc = f->pMethods->xFileSize(f.get(), &size);
    close(std::move(f));
    return rc == SQLITE_OK && size == 0;
}

// Another name now leads to another file: its journal is that file's, not this one's.
bool moved(sqlite3_file* database)
{
    int has_moved = 0;
    const int rc = database->pMethods->xFileControl(database, SQLITE_FCNTL_HAS_MOVED, &has_moved);
    return rc == SQLITE_OK && has_moved;
}

} // namespace

int openFlags(const char* name, int flags)
{
    const bool makes_journal = name && (flags & SQLITE_OPEN_MAIN_JOURNAL) && (flags & SQLITE_OPEN_CREATE)
                               && !(flags & SQLITE_OPEN_EXCLUSIVE);
    return makes_journal && known(name) ? flags & ~SQLITE_OPEN_CREATE : flags;
}

void madeAndSynced(const char* name)
{
    if (!name)
        return;
    std::lock_guard<std::mutex> hold(on_disk_lock);
    on_disk.insert(name);
}

void forget(const char* name)
{
    if (name)
        forgot(name);
}

sqlite3_file* empty(sqlite3_vfs* system, const char* name)
{
    if (!name || !known(name))
        return nullptr;
    system_file f = opened(system, name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_JOURNAL);
    if (!f)
        return nullptr;
    if (f->pMethods->xTruncate(f.get(), 0) != SQLITE_OK) {
        close(std::move(f));
        return nullptr;
    }
    return f.release();
}

int finish(sqlite3_file* journal)
{
    system_file f(journal);
    const int synced = f->pMethods->xSync(f.get(), SQLITE_SYNC_NORMAL);
    close(std::move(f));
    return synced;
}

void closing(sqlite3_vfs* system, sqlite3_file* database, const char* name)
{
    if (!name)
        return;
    const std::string journal = std::string(name) + "-journal";
    // Only a journal left here: another's (a journal mode of its own, a hot one) stays as it is.
    if (!forgot(journal) || moved(database))
        return;
    const sqlite3_io_methods* m = database->pMethods;
    // A writer takes the reserved lock before it opens the journal, and leaves it only once it
    // is done with it; a reader never writes it.
    if (m->xLock(database, SQLITE_LOCK_SHARED) != SQLITE_OK)
        return;
    if (m->xLock(database, SQLITE_LOCK_RESERVED) == SQLITE_OK && holdsNothing(system, journal.c_str()))
        system->xDelete(system, journal.c_str(), 0); // an empty journal is no journal: no sync
    m->xUnlock(database, SQLITE_LOCK_NONE);
    lock_releases::released();
}

} // namespace emptied_journals
