#pragma once
// A disk that loses power on demand: an SQLite file layer that keeps every file in memory
// and, at a chosen cut, keeps only what was synced plus any subset of the changes made since.
// Names count as in a real directory: a file created or unlinked stays so across a cut only
// once its directory was synced, which SQLite's unix layer does at the first sync of a
// journal it created and when it deletes a file with dirSync set; this disk does the same, and
// also when the plug-in's layer asks it to sync the directory of a file (directory_sync.h).
// It registers as the process's default layer, so the plugin's own layer sits on top of it.
#include <sqlite3.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

class PowerCutDisk {
public:
    // Every file by name, as a clean shutdown leaves it.
    using Image = std::map<std::string, std::vector<unsigned char>>;

    // Registers the disk as the default layer once and returns it; call it before the
    // engine's first open in the process.
    static PowerCutDisk& install();

    // What the files hold now; restore() puts it back, synced, and counts changes anew.
    Image image() const;
    void restore(const Image& files);

    // The power goes at the n-th change from now on (writes, truncations, syncs, creations and
    // deletions, counted from 0): that change and everything after it fail.
    void cutAt(long n);
    bool isCut() const { return cut_; }
    // Changes made since restore() or cutAt().
    long changes() const { return counted_; }
    // The machine comes back: each file holds what was synced plus a random subset of its later
    // changes, and each name whose entry changed since the last directory sync is, at random,
    // as it was then or as it is now. Files opened before stay dead.
    void powerOn(std::mt19937& rng);

    // From now on, each sync, lock and unlock of a named file goes into `calls` in order, its
    // name without the directory: "sync one.db3-journal", "lock one.db3 4", "unlock one.db3 1"
    // (levels as SQLITE_LOCK_*). Null stops it.
    void logCalls(std::vector<std::string>* calls) { calls_ = calls; }

    struct Inode;
    struct Handle;

private:
    friend struct DiskCalls;
    using Dir = std::map<std::string, std::shared_ptr<Inode>>;

    // False once the power is gone; counts the change otherwise.
    bool change();
    void reset(const Image& files);

    std::vector<std::string>* calls_ = nullptr;
    Dir live_;
    Dir durable_;
    int generation_ = 0;
    long counted_ = 0;
    long cut_at_ = -1;
    bool cut_ = false;
};
