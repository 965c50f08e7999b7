#include "recovery_preview.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <QFile>
#include <sqlite3.h>

namespace recovery_preview {
namespace {

const char* const kName = "tarvex-recovery-preview";

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs layer{};

// What the layer keeps of a written file, in blocks laid over the file on disk.
constexpr sqlite3_int64 kBlock = 4096;

// A file as the preview sees it: the bytes on disk below `on_disk_below`, with the blocks
// written here laid over them, `size` bytes long. A file removed or made here shows nothing of
// the disk.
struct seen_file {
    bool exists = false;
    sqlite3_int64 size = 0;
    sqlite3_int64 on_disk_below = 0;
    std::map<sqlite3_int64, std::vector<unsigned char>> blocks;

    void makeEmpty()
    {
        exists = true;
        size = 0;
        on_disk_below = 0;
        blocks.clear();
    }
};

// One preview at a time: the files it has seen, by name, until it ends.
std::mutex preview_lock;
std::map<std::string, std::unique_ptr<seen_file>> seen;

// One open file: ours first (SQLite sees only `base`), the system's file behind it in the same
// allocation, open while `real` points at it.
struct preview_file {
    sqlite3_file base;
    sqlite3_file* real;
    seen_file* file;
    bool owns_file; // a nameless file, ours alone
    bool is_database;
};

preview_file* of(sqlite3_file* file)
{
    return reinterpret_cast<preview_file*>(file);
}

// Reads `amount` bytes at `offset` of what is on disk, zeros past what still shows of it.
int readDisk(preview_file* f, unsigned char* out, sqlite3_int64 amount, sqlite3_int64 offset)
{
    std::memset(out, 0, size_t(amount));
    const sqlite3_int64 shown = std::min(amount, f->file->on_disk_below - offset);
    if (shown <= 0 || !f->real)
        return SQLITE_OK;
    const int rc = f->real->pMethods->xRead(f->real, out, int(shown), offset);
    return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
}

int x_close(sqlite3_file* file)
{
    preview_file* f = of(file);
    const int rc = f->real ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    if (f->owns_file)
        delete f->file;
    return rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset)
{
    preview_file* f = of(file);
    auto* out = static_cast<unsigned char*>(data);
    std::memset(out, 0, size_t(amount));
    const sqlite3_int64 end = std::min(offset + amount, f->file->size);
    for (sqlite3_int64 at = offset; at < end;) {
        const sqlite3_int64 block = at / kBlock;
        const sqlite3_int64 upto = std::min(end, (block + 1) * kBlock);
        const auto written = f->file->blocks.find(block);
        if (written != f->file->blocks.end()) {
            std::memcpy(out + (at - offset), written->second.data() + (at - block * kBlock), size_t(upto - at));
        } else if (const int rc = readDisk(f, out + (at - offset), upto - at, at); rc != SQLITE_OK) {
            return rc;
        }
        at = upto;
    }
    return offset + amount <= f->file->size ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    preview_file* f = of(file);
    const auto* in = static_cast<const unsigned char*>(data);
    for (sqlite3_int64 at = offset; at < offset + amount;) {
        const sqlite3_int64 block = at / kBlock;
        const sqlite3_int64 upto = std::min(offset + amount, (block + 1) * kBlock);
        auto written = f->file->blocks.find(block);
        if (written == f->file->blocks.end()) {
            std::vector<unsigned char> bytes(static_cast<size_t>(kBlock));
            if (const int rc = readDisk(f, bytes.data(), kBlock, block * kBlock); rc != SQLITE_OK)
                return rc;
            written = f->file->blocks.emplace(block, std::move(bytes)).first;
        }
        std::memcpy(written->second.data() + (at - block * kBlock), in + (at - offset), size_t(upto - at));
        at = upto;
    }
    f->file->size = std::max(f->file->size, offset + amount);
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size)
{
    seen_file& s = *of(file)->file;
    if (size >= s.size)
        return SQLITE_OK;
    s.size = size;
    s.on_disk_below = std::min(s.on_disk_below, size);
    s.blocks.erase(s.blocks.lower_bound((size + kBlock - 1) / kBlock), s.blocks.end());
    const auto last = s.blocks.find(size / kBlock);
    if (last != s.blocks.end())
        std::fill(last->second.begin() + (size - last->first * kBlock), last->second.end(), 0);
    return SQLITE_OK;
}

int x_sync(sqlite3_file*, int)
{
    return SQLITE_OK;
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size)
{
    *size = of(file)->file->size;
    return SQLITE_OK;
}

// The locks are the file's own, so a rollback here waits for, and keeps out, the other
// processes on it as the real one does.
int x_lock(sqlite3_file* file, int level)
{
    sqlite3_file* real = of(file)->is_database ? of(file)->real : nullptr;
    return real ? real->pMethods->xLock(real, level) : SQLITE_OK;
}

int x_unlock(sqlite3_file* file, int level)
{
    sqlite3_file* real = of(file)->is_database ? of(file)->real : nullptr;
    return real ? real->pMethods->xUnlock(real, level) : SQLITE_OK;
}

int x_check_reserved_lock(sqlite3_file* file, int* out)
{
    sqlite3_file* real = of(file)->is_database ? of(file)->real : nullptr;
    *out = 0;
    return real ? real->pMethods->xCheckReservedLock(real, out) : SQLITE_OK;
}

// None: the system's controls may change the file (its size hints, say).
int x_file_control(sqlite3_file*, int, void*)
{
    return SQLITE_NOTFOUND;
}

int x_sector_size(sqlite3_file* file)
{
    sqlite3_file* real = of(file)->real;
    return real ? real->pMethods->xSectorSize(real) : 512;
}

int x_device_characteristics(sqlite3_file* file)
{
    sqlite3_file* real = of(file)->real;
    return real ? real->pMethods->xDeviceCharacteristics(real) : 0;
}

const sqlite3_io_methods io_methods = [] {
    sqlite3_io_methods m{};
    // No shared memory: a file in WAL mode is not looked at through its log here.
    m.iVersion = 1;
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
    return m;
}();

// The system's file `name` opened for reading (the database read-write, for its locks: nothing
// is written through it); false when it cannot be.
bool openReal(preview_file* f, const char* name, int flags)
{
    const int kind = flags & 0x0FFFFF00;
    const int real_flags = f->is_database ? (SQLITE_OPEN_READWRITE | kind) : (SQLITE_OPEN_READONLY | kind);
    sqlite3_file* real = reinterpret_cast<sqlite3_file*>(f + 1);
    real->pMethods = nullptr;
    if (system_vfs->xOpen(system_vfs, name, real, real_flags, nullptr) == SQLITE_OK && real->pMethods) {
        f->real = real;
        return true;
    }
    if (real->pMethods)
        real->pMethods->xClose(real);
    return false;
}

// The size of `real`; -1 when it cannot be told.
sqlite3_int64 sizeOf(sqlite3_file* real)
{
    sqlite3_int64 size = 0;
    return real->pMethods->xFileSize(real, &size) == SQLITE_OK ? size : -1;
}

// A file seen for the first time, as it stands on disk: its size read through `real` when it
// is open, else through a handle of its own (never the database's: closing a descriptor of
// the database would drop the process's locks on it).
std::unique_ptr<seen_file> firstSight(const char* name, sqlite3_file* real)
{
    auto s = std::make_unique<seen_file>();
    sqlite3_int64 size = -1;
    if (real) {
        size = sizeOf(real);
    } else {
        int exists = 0;
        std::vector<char> opened(size_t(system_vfs->szOsFile));
        auto* other = reinterpret_cast<sqlite3_file*>(opened.data());
        other->pMethods = nullptr;
        if (system_vfs->xAccess(system_vfs, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists &&
            system_vfs->xOpen(system_vfs, name, other, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL, nullptr) ==
                SQLITE_OK &&
            other->pMethods)
            size = sizeOf(other);
        if (other->pMethods)
            other->pMethods->xClose(other);
    }
    if (size >= 0) {
        s->exists = true;
        s->size = s->on_disk_below = size;
    }
    return s;
}

seen_file& seenUnder(const char* name)
{
    std::unique_ptr<seen_file>& s = seen[name];
    if (!s)
        s = firstSight(name, nullptr);
    return *s;
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags)
{
    preview_file* f = of(file);
    f->base.pMethods = nullptr;
    f->real = nullptr;
    f->owns_file = name == nullptr;
    f->is_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (!name) {
        f->file = new (std::nothrow) seen_file;
        if (!f->file)
            return SQLITE_NOMEM;
        f->file->makeEmpty();
    } else {
        std::unique_ptr<seen_file>& s = seen[name];
        if (!s) {
            openReal(f, name, flags);
            s = firstSight(name, f->real);
        } else if (s->exists && (s->on_disk_below > 0 || f->is_database) && !openReal(f, name, flags)) {
            return SQLITE_CANTOPEN;
        }
        f->file = s.get();
        if (!f->file->exists) {
            if (f->real)
                f->real->pMethods->xClose(f->real);
            f->real = nullptr;
            if (!(flags & SQLITE_OPEN_CREATE))
                return SQLITE_CANTOPEN;
            f->file->makeEmpty();
        }
    }
    // As asked: the engine rolls a journal back only through a file it may write.
    if (out_flags)
        *out_flags = flags;
    f->base.pMethods = &io_methods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int)
{
    seen_file& s = seenUnder(name);
    if (!s.exists)
        return SQLITE_IOERR_DELETE_NOENT;
    s.makeEmpty();
    s.exists = false;
    return SQLITE_OK;
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* out)
{
    const auto found = seen.find(name);
    if (found == seen.end())
        return system_vfs->xAccess(system_vfs, name, flags, out);
    // Like the system's layer, an empty file does not count as existing.
    *out = found->second->exists && (flags != SQLITE_ACCESS_EXISTS || found->second->size > 0);
    return SQLITE_OK;
}

int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return system_vfs->xFullPathname(system_vfs, name, size, out);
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

bool registered()
{
    static const bool done = [] {
        system_vfs = sqlite3_vfs_find(nullptr);
        if (!system_vfs)
            return false;
        layer.iVersion = 1;
        layer.szOsFile = static_cast<int>(sizeof(preview_file)) + system_vfs->szOsFile;
        layer.mxPathname = system_vfs->mxPathname;
        layer.zName = kName;
        layer.xOpen = x_open;
        layer.xDelete = x_delete;
        layer.xAccess = x_access;
        layer.xFullPathname = x_full_pathname;
        layer.xRandomness = x_randomness;
        layer.xSleep = x_sleep;
        layer.xCurrentTime = x_current_time;
        layer.xGetLastError = x_get_last_error;
        return sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
    }();
    return done;
}

bool corruptCode(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

Outcome unreadable(sqlite3* db, int rc)
{
    Outcome o;
    o.reason = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    o.corrupt = corruptCode(rc);
    return o;
}

// One value of the first row of `sql`, bound to `text` when it has a parameter.
int valueOf(sqlite3* db, const char* sql, const QByteArray& text, sqlite3_int64* value)
{
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK && sqlite3_bind_parameter_count(st) > 0)
        rc = sqlite3_bind_text(st, 1, text.constData(), text.size(), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            *value = sqlite3_column_int64(st, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

// How long the preview waits for a lock another process holds, as a connection of storage would.
const int busy_patience_ms = 5000;

} // namespace

Outcome of(const QString& file, const QString& table)
{
    if (!registered())
        return {Outcome::State::unreadable, QStringLiteral("the file layer of the look cannot be registered"), false};
    std::lock_guard<std::mutex> hold(preview_lock);
    seen.clear();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE, kName);
    Outcome outcome;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, busy_patience_ms);
        sqlite3_int64 tables = 0;
        sqlite3_int64 pages = 0;
        // The first read of the file is where the engine rolls its journal back.
        rc = valueOf(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", table.toUtf8(),
                     &tables);
        if (rc == SQLITE_OK)
            rc = valueOf(db, "PRAGMA page_count", QByteArray(), &pages);
        if (rc != SQLITE_OK)
            outcome = unreadable(db, rc);
        else if (pages == 0)
            outcome.state = Outcome::State::empty;
        else
            outcome.state = tables > 0 ? Outcome::State::holds : Outcome::State::lacks;
    } else {
        outcome = unreadable(db, rc);
    }
    sqlite3_close(db);
    seen.clear();
    return outcome;
}

} // namespace recovery_preview
