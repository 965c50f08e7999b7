/*
 * Keeps files in memory beneath SQLite, as its default VFS, and decides what of them outlives a
 * power cut. A file has a live and a durable content: writes and truncations alter the live one
 * and queue up, and a sync makes it durable; the names are held in a live and a durable directory
 * likewise. Changes are counted in change(), where a test can have the power go or a write tear at
 * a chosen count. A power-on then works out the surviving files and loads them through reset(),
 * which leaves handles opened earlier dead.
 */
#include "power_cut_disk.h"

#include "directory_sync.h"

#include <algorithm>
#include <cstring>
#include <functional>

// Applying `unsynced` in order to `durable` gives `live`; record(), sync() and reset() keep it so,
// and the power-on methods rely on it. Directories and handles share an inode, so a deleted file
// stays readable through a handle still open.
struct PowerCutDisk::Inode {
    struct Change {
        bool truncate = false;
        sqlite3_int64 at = 0; // offset, or the new size
        std::vector<unsigned char> bytes;
    };

    std::vector<unsigned char> live;
    std::vector<unsigned char> durable;
    std::vector<Change> unsynced; // since `durable`, in order

    static void apply(std::vector<unsigned char>& content, const Change& c)
    {
        if (c.truncate) {
            content.resize(size_t(c.at));
            return;
        }
        // A write past the end fills the gap with zeros: 10 bytes at offset 200 of a 100-byte file
        // make it 210 long, with zeros from 100 to 199.
        const size_t end = size_t(c.at) + c.bytes.size();
        if (content.size() < end)
            content.resize(end);
        std::copy(c.bytes.begin(), c.bytes.end(), content.begin() + c.at);
    }
};

struct PowerCutDisk::Handle {
    std::shared_ptr<Inode> inode;
    int generation = 0;
    std::string name;       // empty for a nameless temporary file
    bool sync_dir = false;  // a journal created here: its first sync syncs the directory too
    bool delete_on_close = false;
};

namespace {

sqlite3_vfs* unix_vfs = nullptr;
sqlite3_vfs disk_vfs{};
// SQLite calls the layer through plain function pointers, so the disk is reached through this
// global.
PowerCutDisk* the_disk = nullptr;

struct disk_file {
    // Must stay the first member: SQLite passes a sqlite3_file pointer that is cast to disk_file.
    // SQLite allocates the block itself and runs no constructor, hence the raw handle pointer,
    // made in open() and deleted in close().
    sqlite3_file base;
    PowerCutDisk::Handle* handle;
};

} // namespace

// The layer's calls, with access to the disk's insides.
struct DiskCalls {
    static PowerCutDisk& disk() { return *the_disk; }
    static PowerCutDisk::Handle& of(sqlite3_file* f) { return *reinterpret_cast<disk_file*>(f)->handle; }
    // A file opened before the power went is gone with it.
    static bool alive(sqlite3_file* f) { return of(f).generation == disk().generation_ && !disk().cut_; }

    static int close(sqlite3_file* f)
    {
        PowerCutDisk::Handle* h = reinterpret_cast<disk_file*>(f)->handle;
        // A handle from before a reset must not erase the file that now bears its name.
        if (h->delete_on_close && !h->name.empty() && h->generation == disk().generation_)
            disk().live_.erase(h->name);
        delete h;
        reinterpret_cast<disk_file*>(f)->handle = nullptr;
        return SQLITE_OK;
    }

    static int read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset)
    {
        if (!alive(f))
            return SQLITE_IOERR_READ;
        const auto& content = of(f).inode->live;
        const sqlite3_int64 size = sqlite3_int64(content.size());
        const int available = offset >= size ? 0 : int(std::min<sqlite3_int64>(amount, size - offset));
        if (available > 0)
            std::memcpy(out, content.data() + offset, size_t(available));
        if (available == amount)
            return SQLITE_OK;
        // SQLite expects the missing part zeroed on a short read. Reading 50 bytes at offset 80 of
        // a 100-byte file copies 20 and zeroes 30.
        std::memset(static_cast<char*>(out) + available, 0, size_t(amount - available));
        return SQLITE_IOERR_SHORT_READ;
    }

    static std::string base(const std::string& name) { return name.substr(name.find_last_of('/') + 1); }

    static int record(sqlite3_file* f, PowerCutDisk::Inode::Change c, int refused)
    {
        const std::string what = c.truncate ? "truncate " + base(of(f).name) + " " + std::to_string(c.at)
                                            : "write " + base(of(f).name) + " " + std::to_string(c.at) + " "
                                                  + std::to_string(c.bytes.size());
        // A dead handle is turned away before change(), so its calls don't move the count.
        if (!alive(f) || !disk().change(what))
            return refused;
        if (disk().tearing()) {
            disk().cut_ = true; // the power goes while the write reaches the disk
            if (c.truncate)
                return refused;
            const int size = int(c.bytes.size());
            // The run is drawn only here, where the size of the write is known.
            if (std::mt19937* rng = disk().tear_rng_) {
                disk().tear_from_ = std::uniform_int_distribution<int>(0, size)(*rng);
                disk().tear_to_ = std::uniform_int_distribution<int>(disk().tear_from_, size)(*rng);
            }
            const int from = std::min<int>(disk().tear_from_, size);
            // The run is fitted to the write: 10 to 999 of a 100-byte write becomes 10 to 100. An
            // empty run loses the write yet returns SQLITE_OK; the loss shows at the next call,
            // which finds the power gone.
            const int to = std::clamp<int>(disk().tear_to_, from, size);
            if (from == to)
                return SQLITE_OK;
            // The surviving run becomes a smaller write of its own: bytes 4 to 54 of a write at
            // offset 512 are 50 bytes at 516.
            c.at += from;
            c.bytes = std::vector<unsigned char>(c.bytes.begin() + from, c.bytes.begin() + to);
        }
        PowerCutDisk::Inode& inode = *of(f).inode;
        PowerCutDisk::Inode::apply(inode.live, c);
        inode.unsynced.push_back(std::move(c));
        return SQLITE_OK;
    }

    static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        return record(f, {false, offset, std::vector<unsigned char>(bytes, bytes + amount)}, SQLITE_IOERR_WRITE);
    }

    static int truncate(sqlite3_file* f, sqlite3_int64 size) { return record(f, {true, size, {}}, SQLITE_IOERR_TRUNCATE); }

    static void log(sqlite3_file* f, const std::string& call, const std::string& after = {})
    {
        const std::string& name = of(f).name;
        if (!disk().calls_ || name.empty())
            return;
        disk().calls_->push_back(call + " " + base(name) + after);
    }

    static int sync(sqlite3_file* f, int)
    {
        log(f, "sync");
        // A sync counts as a change, so the power can go at it; then nothing of the file becomes
        // durable.
        if (!alive(f) || !disk().change("sync " + base(of(f).name)) || disk().tornAway())
            return SQLITE_IOERR_FSYNC;
        PowerCutDisk::Handle& h = of(f);
        h.inode->durable = h.inode->live;
        h.inode->unsynced.clear();
        if (h.sync_dir) {
            log(f, "sync the directory of");
            // The directory is synced as a whole, so other names created or deleted since its last
            // sync become durable too.
            disk().durable_ = disk().live_;
            h.sync_dir = false;
        }
        return SQLITE_OK;
    }

    static int file_size(sqlite3_file* f, sqlite3_int64* size)
    {
        if (!alive(f))
            return SQLITE_IOERR_FSTAT;
        *size = sqlite3_int64(of(f).inode->live.size());
        return SQLITE_OK;
    }

    // One connection at a time: locks always succeed and nobody else holds one.
    static int lock(sqlite3_file* f, int level)
    {
        log(f, "lock", " " + std::to_string(level));
        return SQLITE_OK;
    }
    static int unlock(sqlite3_file* f, int level)
    {
        log(f, "unlock", " " + std::to_string(level));
        return SQLITE_OK;
    }
    static int check_reserved(sqlite3_file*, int* out)
    {
        *out = 0;
        return SQLITE_OK;
    }
    // Whether the name now leads elsewhere, as the unix layer tells; and the plug-in's own
    // control to sync the directory a file is in, as fsync on it would.
    static int file_control(sqlite3_file* f, int op, void* arg)
    {
        if (op == SQLITE_FCNTL_HAS_MOVED) {
            // Inodes are compared, not just names: a file deleted and created again under the same
            // name counts as moved for handles on the old one.
            const auto found = disk().live_.find(of(f).name);
            *static_cast<int*>(arg) = !alive(f) || found == disk().live_.end() || found->second != of(f).inode;
            return SQLITE_OK;
        }
        if (op != directory_sync::kFileControl)
            return SQLITE_NOTFOUND;
        log(f, "sync the directory of");
        if (!alive(f) || !disk().change("sync the directory of " + base(of(f).name)) || disk().tornAway())
            return SQLITE_IOERR_DIR_FSYNC;
        disk().durable_ = disk().live_;
        return SQLITE_OK;
    }
    static int sector_size(sqlite3_file*) { return 4096; }
    // Tells SQLite that a write cut by a power loss leaves the bytes around it intact, which holds
    // here: a tear touches only the write's own range.
    static int device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

    static const sqlite3_io_methods* methods()
    {
        static const sqlite3_io_methods m = [] {
            sqlite3_io_methods io{};
            // Version 1 has no shared-memory or memory-mapping methods, so SQLite calls none.
            io.iVersion = 1;
            io.xClose = close;
            io.xRead = read;
            io.xWrite = write;
            io.xTruncate = truncate;
            io.xSync = sync;
            io.xFileSize = file_size;
            io.xLock = lock;
            io.xUnlock = unlock;
            io.xCheckReservedLock = check_reserved;
            io.xFileControl = file_control;
            io.xSectorSize = sector_size;
            io.xDeviceCharacteristics = device_characteristics;
            return io;
        }();
        return &m;
    }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags)
    {
        auto* file = reinterpret_cast<disk_file*>(f);
        // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the
        // handle exists.
        file->base.pMethods = nullptr;
        file->handle = nullptr;
        if (disk().cut_)
            return SQLITE_CANTOPEN;
        auto h = std::make_unique<PowerCutDisk::Handle>();
        h->generation = disk().generation_;
        h->delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
        if (!name) {
            // A nameless file enters no directory: its inode goes with the handle, and no power-on
            // brings it back.
            h->inode = std::make_shared<PowerCutDisk::Inode>();
        } else {
            h->name = name;
            auto found = disk().live_.find(h->name);
            const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
            if (found != disk().live_.end() && (flags & SQLITE_OPEN_EXCLUSIVE))
                return SQLITE_CANTOPEN;
            if (found == disk().live_.end()) {
                // Creation is a counted change and can't be split, so a tear here loses the file
                // whole. A file that is created enters only the live directory and may vanish at a
                // power-on until a directory sync.
                if (!create || !disk().change("create " + base(h->name)) || disk().tornAway())
                    return SQLITE_CANTOPEN;
                found = disk().live_.emplace(h->name, std::make_shared<PowerCutDisk::Inode>()).first;
            }
            h->inode = found->second;
            const int kind = flags & 0x0FFFFF00;
            // The CREATE flag decides, not whether the file was new, so a journal opened again
            // with it also syncs the directory at its first sync.
            h->sync_dir = create && (kind & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL));
        }
        if (out_flags)
            *out_flags = flags;
        file->handle = h.release();
        file->base.pMethods = methods();
        return SQLITE_OK;
    }

    static int remove(sqlite3_vfs*, const char* name, int sync_dir)
    {
        if (!disk().change("delete " + base(name)) || disk().tornAway())
            return SQLITE_IOERR_DELETE;
        // Only the live name goes. Without sync_dir a durable name remains, and the file may come
        // back at a power-on.
        if (disk().live_.erase(name) == 0)
            return SQLITE_IOERR_DELETE_NOENT;
        if (sync_dir)
            disk().durable_ = disk().live_;
        return SQLITE_OK;
    }

    static int access(sqlite3_vfs*, const char* name, int flags, int* out)
    {
        if (disk().cut_)
            return SQLITE_IOERR_ACCESS;
        const auto found = disk().live_.find(name);
        // Like the unix layer, an empty file does not count as existing.
        *out = found != disk().live_.end() && (flags != SQLITE_ACCESS_EXISTS || !found->second->live.empty());
        return SQLITE_OK;
    }

    static int full_pathname(sqlite3_vfs*, const char* name, int size, char* out)
    {
        // Names are taken as they come, so two spellings of one path are two files.
        sqlite3_snprintf(size, out, "%s", name);
        return SQLITE_OK;
    }

    static int randomness(sqlite3_vfs*, int size, char* out) { return unix_vfs->xRandomness(unix_vfs, size, out); }
    static int sleep(sqlite3_vfs*, int us) { return unix_vfs->xSleep(unix_vfs, us); }
    static int current_time(sqlite3_vfs*, double* out) { return unix_vfs->xCurrentTime(unix_vfs, out); }
    static int current_time_int64(sqlite3_vfs*, sqlite3_int64* out)
    {
        return unix_vfs->xCurrentTimeInt64(unix_vfs, out);
    }
    static int last_error(sqlite3_vfs*, int, char*) { return 0; }
};

PowerCutDisk& PowerCutDisk::install()
{
    static PowerCutDisk disk;
    static const bool registered = [] {
        // Set before the registration, as each call into the layer may need it.
        the_disk = &disk;
        unix_vfs = sqlite3_vfs_find("unix");
        disk_vfs.iVersion = 2;
        disk_vfs.szOsFile = int(sizeof(disk_file));
        disk_vfs.mxPathname = 512;
        disk_vfs.zName = "power-cut-disk";
        disk_vfs.xOpen = DiskCalls::open;
        disk_vfs.xDelete = DiskCalls::remove;
        disk_vfs.xAccess = DiskCalls::access;
        disk_vfs.xFullPathname = DiskCalls::full_pathname;
        disk_vfs.xRandomness = DiskCalls::randomness;
        disk_vfs.xSleep = DiskCalls::sleep;
        disk_vfs.xCurrentTime = DiskCalls::current_time;
        disk_vfs.xGetLastError = DiskCalls::last_error;
        disk_vfs.xCurrentTimeInt64 = DiskCalls::current_time_int64;
        // The 1 makes this the default VFS, so connections that name none open their files here.
        return sqlite3_vfs_register(&disk_vfs, 1) == SQLITE_OK;
    }();
    (void)registered;
    return disk;
}

PowerCutDisk::Image PowerCutDisk::image() const
{
    Image files;
    for (const auto& entry : live_)
        files[entry.first] = entry.second->live;
    return files;
}

void PowerCutDisk::restore(const Image& files)
{
    reset(files);
}

// Both directories get the same inodes with nothing unsynced, as after a full sync. The new
// generation kills the handles still open; the logs set by the test stay attached.
void PowerCutDisk::reset(const Image& files)
{
    Dir dir;
    for (const auto& file : files) {
        auto inode = std::make_shared<Inode>();
        inode->live = inode->durable = file.second;
        dir[file.first] = inode;
    }
    live_ = durable_ = dir;
    ++generation_;
    counted_ = 0;
    cut_at_ = -1;
    cut_ = false;
    tear_at_ = -1;
    tear_rng_ = nullptr;
    tearing_ = false;
}

// Counting starts at 0: cutAt(2) lets two changes through and refuses the third, and a negative n
// never cuts. Files and open handles are left as they are.
void PowerCutDisk::cutAt(long n)
{
    counted_ = 0;
    cut_at_ = n;
    cut_ = false;
    tear_at_ = -1;
    tear_rng_ = nullptr;
    tearing_ = false;
}

void PowerCutDisk::tearAt(long n, int from, int to)
{
    // Comes first, because cutAt() clears the tear settings made below.
    cutAt(-1);
    tear_at_ = n;
    tear_from_ = from;
    tear_to_ = to;
}

void PowerCutDisk::tearAt(long n, std::mt19937& rng)
{
    tearAt(n, 0, 0);
    // Only the address is kept, so the generator must live until the tear has happened.
    tear_rng_ = &rng;
}

bool PowerCutDisk::change(const std::string& what)
{
    tearing_ = false;
    if (cut_)
        return false;
    if (cut_at_ >= 0 && counted_ == cut_at_) {
        cut_ = true;
        return false;
    }
    // Refused changes are neither logged nor counted. A log begun when the count is 0 thus has
    // change n at index n, the number that tearAt() takes.
    if (changes_)
        changes_->push_back(what);
    // Holds only until the next change(), so a caller must ask about the tear right after its own
    // change.
    tearing_ = counted_ == tear_at_;
    ++counted_;
    return true;
}

// For changes without bytes to split: the change chosen for the tear is lost whole and the power
// goes.
bool PowerCutDisk::tornAway()
{
    if (tearing_)
        cut_ = true;
    return tearing_;
}

void PowerCutDisk::powerOnInOrder()
{
    // The live contents become the durable ones, as if each change up to the cut had arrived,
    // synced or not.
    reset(image());
}

void PowerCutDisk::powerOn(std::mt19937& rng)
{
    std::bernoulli_distribution coin(0.5);
    comeBack(rng, [&](const Inode& inode) {
        std::vector<unsigned char> content = inode.durable;
        for (const Inode::Change& c : inode.unsynced)
            if (coin(rng))
                Inode::apply(content, c);
        return content;
    });
}

void PowerCutDisk::powerOnByPages(std::mt19937& rng)
{
    const size_t page = 4096;
    std::bernoulli_distribution coin(0.5);
    comeBack(rng, [&](const Inode& inode) {
        std::vector<unsigned char> content = inode.durable;
        if (inode.unsynced.empty())
            return content;
        // Past the synced size, a grown file holds what was appended (the system's layer
        // appends before it moves the end); past the latest size, a cut file holds what it held.
        const size_t both = std::min(inode.durable.size(), inode.live.size());
        // With 8192 bytes synced and 12288 live, the file comes back at either size; at the
        // larger, the last 4096 bytes are the live ones, and the two pages before them are each
        // drawn below.
        content.resize(coin(rng) ? inode.live.size() : inode.durable.size());
        for (size_t i = both; i < content.size() && i < inode.live.size(); ++i)
            content[i] = inode.live[i];
        for (size_t at = 0; at < both; at += page) {
            if (!coin(rng))
                continue;
            const size_t end = std::min(at + page, both);
            std::copy(inode.live.begin() + long(at), inode.live.begin() + long(end), content.begin() + long(at));
        }
        return content;
    });
}

void PowerCutDisk::comeBack(std::mt19937& rng, const std::function<std::vector<unsigned char>(const Inode&)>& kept_of)
{
    std::bernoulli_distribution coin(0.5);
    std::map<const Inode*, std::vector<unsigned char>> survivors;
    const auto survivor = [&](const std::shared_ptr<Inode>& inode) {
        auto found = survivors.find(inode.get());
        if (found != survivors.end())
            return found->second;
        return survivors[inode.get()] = kept_of(*inode);
    };
    Image files;
    std::map<std::string, int> names;
    for (const auto& entry : live_)
        names[entry.first] |= 1;
    for (const auto& entry : durable_)
        names[entry.first] |= 2;
    for (const auto& name : names) {
        const auto live = live_.find(name.first);
        const auto durable = durable_.find(name.first);
        const std::shared_ptr<Inode> now = live == live_.end() ? nullptr : live->second;
        const std::shared_ptr<Inode> synced = durable == durable_.end() ? nullptr : durable->second;
        // An unchanged name draws no coin. Otherwise either directory may win: a file created
        // since the sync may be missing, a deleted one may return, and a replaced one is the old
        // or the new. A null winner leaves the name out.
        const std::shared_ptr<Inode> kept = now == synced || coin(rng) ? synced : now;
        if (kept)
            files[name.first] = survivor(kept);
    }
    // Comes last, since it replaces the directories read above.
    reset(files);
}
