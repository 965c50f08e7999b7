#include "emptied_journals.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "lock_releases.h"

namespace emptied_journals {
namespace {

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

// A journal held open here from its first emptying until its name is forgotten.
struct kept_journal {
    explicit kept_journal(system_file opened) : file(std::move(opened)) {}
    ~kept_journal() { close(std::move(file)); }
    kept_journal(const kept_journal&) = delete;
    kept_journal& operator=(const kept_journal&) = delete;

    system_file file;
    std::mutex use; // its reads and writes, one at a time; its sync runs beside them
};

std::mutex on_disk_lock;
// Journal names known to be on disk, each with its journal once it has been emptied.
std::map<std::string, std::shared_ptr<kept_journal>, std::less<>> on_disk;

bool known(const char* name)
{
    std::lock_guard<std::mutex> hold(on_disk_lock);
    return on_disk.count(name) > 0;
}

// Forgets the name; whether it was known. Its journal is closed once no one reads it.
bool forgot(const std::string& name)
{
    std::shared_ptr<kept_journal> closed_after;
    std::lock_guard<std::mutex> hold(on_disk_lock);
    const auto found = on_disk.find(name);
    if (found == on_disk.end())
        return false;
    closed_after = std::move(found->second);
    on_disk.erase(found);
    return true;
}

// Whether another file now has `file`'s name; `unknown` when the layer cannot tell.
bool hasMoved(sqlite3_file* file, bool unknown)
{
    int has_moved = 0;
    const int rc = file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &has_moved);
    return rc == SQLITE_OK ? has_moved != 0 : unknown;
}

// Whether the name `name` is known; `held` gets its journal held open, null before its first
// emptying.
bool heldUnder(const char* name, std::shared_ptr<kept_journal>* held)
{
    std::lock_guard<std::mutex> hold(on_disk_lock);
    const auto found = on_disk.find(name);
    if (found == on_disk.end())
        return false;
    *held = found->second;
    return true;
}

// The journal held is still the file its name leads to: another process may have removed it
// and made its own.
bool inPlace(const std::shared_ptr<kept_journal>& held)
{
    return held && !hasMoved(held->file.get(), true);
}

// The journal `name` held open, opened now if need be, or again when its name leads to
// another file by now; null if the name is not known or it cannot be opened.
std::shared_ptr<kept_journal> keptFor(sqlite3_vfs* system, const char* name)
{
    std::shared_ptr<kept_journal> held;
    if (!heldUnder(name, &held))
        return nullptr;
    if (inPlace(held))
        return held;
    // Opened as a database file: the system's layer follows only those by their inode, and
    // answers for them whether their name now leads to another file. Nothing locks a
    // journal, so its locking of database files changes nothing here.
    system_file f = opened(system, name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB);
    if (!f)
        return nullptr;
    auto journal = std::make_shared<kept_journal>(std::move(f));
    std::lock_guard<std::mutex> hold(on_disk_lock);
    const auto found = on_disk.find(name);
    if (found == on_disk.end())
        return nullptr; // forgotten meanwhile
    if (found->second == held)
        found->second = std::move(journal);
    return found->second;
}

// A journal whose first byte is zero, or that is empty, holds nothing to roll back: SQLite
// reads no more of it either. The system's layer zero-fills a short read.
bool firstByteZero(sqlite3_file* f)
{
    unsigned char first = 1;
    const int rc = f->pMethods->xRead(f, &first, 1, 0);
    return (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) && first == 0;
}

// Leaves nothing to roll back in the journal. Its first byte is zeroed first, in a write of its
// own: one byte cannot tear, and once it is zero SQLite reads the journal as none, whatever a
// power cut does to the rest. Its header zeroed in one write, a tear could keep the old first
// bytes beside zeroed later ones: a header whose page size reads 0 (taken for the current one)
// rolls the commit back, and one whose database size reads 0 cuts the file to nothing. Then the
// journal is cut to nothing (emptied_journals.h). No sync between the two: the one at the unlock
// covers both (finish()).
bool quietened(kept_journal& journal)
{
    static const unsigned char zero = 0;
    std::lock_guard<std::mutex> hold(journal.use);
    sqlite3_file* f = journal.file.get();
    sqlite3_int64 size = 0;
    if (f->pMethods->xFileSize(f, &size) != SQLITE_OK)
        return false;
    if (size > 0 && f->pMethods->xWrite(f, &zero, 1, 0) != SQLITE_OK)
        return false;
    return f->pMethods->xTruncate(f, 0) == SQLITE_OK;
}

bool holdsNothing(sqlite3_vfs* system, const char* journal)
{
    system_file f = opened(system, journal, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL);
    if (!f)
        return false;
    const bool nothing = firstByteZero(f.get());
    close(std::move(f));
    return nothing;
}

} // namespace

struct emptied {
    std::shared_ptr<kept_journal> journal;
};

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
    on_disk.emplace(name, nullptr);
}

void forget(const char* name)
{
    if (name)
        forgot(name);
}

emptied* empty(sqlite3_vfs* system, const char* name)
{
    if (!name)
        return nullptr;
    std::shared_ptr<kept_journal> journal = keptFor(system, name);
    if (!journal || !quietened(*journal))
        return nullptr;
    return new (std::nothrow) emptied{std::move(journal)};
}

int finish(emptied* journal)
{
    const std::unique_ptr<emptied> done(journal);
    sqlite3_file* f = done->journal->file.get();
    return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
}

bool quiet(const char* name)
{
    if (!name)
        return false;
    std::shared_ptr<kept_journal> journal;
    if (!heldUnder(name, &journal) || !inPlace(journal))
        return false;
    std::lock_guard<std::mutex> hold(journal->use);
    return firstByteZero(journal->file.get());
}

void closing(sqlite3_vfs* system, sqlite3_file* database, const char* name)
{
    if (!name)
        return;
    const std::string journal = std::string(name) + "-journal";
    // Only a journal left here: another's (a journal mode of its own, a hot one) stays as it is.
    if (!forgot(journal) || hasMoved(database, false))
        return;
    const sqlite3_io_methods* m = database->pMethods;
    // A writer takes the reserved lock before it opens the journal, and leaves it only once it
    // is done with it; a reader never writes it.
    if (m->xLock(database, SQLITE_LOCK_SHARED) != SQLITE_OK)
        return;
    if (m->xLock(database, SQLITE_LOCK_RESERVED) == SQLITE_OK && holdsNothing(system, journal.c_str()))
        system->xDelete(system, journal.c_str(), 0); // a journal holding nothing is no journal: no sync
    m->xUnlock(database, SQLITE_LOCK_NONE);
    lock_releases::released();
}

} // namespace emptied_journals
