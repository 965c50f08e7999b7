#pragma once
// A disk that loses power on demand: an SQLite file layer that keeps every file in memory
// and, at a chosen cut, keeps only what was synced plus any subset of the changes made since
// (or of the pages they changed), or every change made before the cut with the write under way
// torn.
// Names count as in a real directory: a file created or unlinked stays so across a cut only
// once its directory was synced, which SQLite's unix layer does at the first sync of a
// journal it created and when it deletes a file with dirSync set; this disk does the same, and
// also when the plug-in's layer asks it to sync the directory of a file (directory_sync.h).
// It registers as the process's default layer, so the plugin's own layer sits on top of it.
#include <sqlite3.h>

#include <functional>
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
    // The power goes while the n-th change from now on, a write, reaches the disk: only its bytes
    // [from, to) do (none when they are equal), and every change after it fails. Any other
    // change fails as at cutAt(n).
    void tearAt(long n, int from, int to);
    // The same, the bytes that reach the disk a run of the write drawn from `rng`.
    void tearAt(long n, std::mt19937& rng);
    bool isCut() const { return cut_; }
    // Changes made since restore() or cutAt().
    long changes() const { return counted_; }
    // The machine comes back: each file holds what was synced plus a random subset of its later
    // changes, and each name whose entry changed since the last directory sync is, at random,
    // as it was then or as it is now. Files opened before stay dead.
    void powerOn(std::mt19937& rng);
    // The same, the system's cache of pages going to the disk page by page: each file has its
    // synced or its latest size, and each page it held at both holds, at random, what was synced
    // or its latest content; what was appended is there whole when the file has grown. A write
    // over what a file holds may so reach the disk in part.
    void powerOnByPages(std::mt19937& rng);

    // The machine comes back with every change made before the power went, the torn write's
    // part among them: a file's writes reach the disk in the order they were made, as they do
    // through the system's cache of its pages, and only the one under way is torn.
    void powerOnInOrder();

    // From now on, each change goes into `changes` at its count: "write one.db3-journal 0 28"
    // (offset and bytes), "truncate one.db3-journal 0", "sync one.db3", "sync the directory of
    // one.db3", "create one.db3-journal", "delete one.db3-journal", names without the
    // directory. Null stops it.
    void logChanges(std::vector<std::string>* changes) { changes_ = changes; }

    // From now on, each sync, lock and unlock of a named file goes into `calls` in order, its
    // name without the directory: "sync one.db3-journal", "lock one.db3 4", "unlock one.db3 1"
    // (levels as SQLITE_LOCK_*). Null stops it.
    void logCalls(std::vector<std::string>* calls) { calls_ = calls; }

    struct Inode;
    struct Handle;

private:
    friend struct DiskCalls;
    using Dir = std::map<std::string, std::shared_ptr<Inode>>;

    // The machine back, each file's content as `kept_of` makes it from its inode, each name
    // whose entry changed since the last directory sync at random as it was then or is now.
    void comeBack(std::mt19937& rng, const std::function<std::vector<unsigned char>(const Inode&)>& kept_of);
    // False once the power is gone; counts the change, `what` it is, otherwise.
    bool change(const std::string& what);
    // Whether the change just counted is the write to tear.
    bool tearing() const { return tearing_; }
    // For a change that is no write: when it is the one to tear, the power goes before it.
    bool tornAway();
    void reset(const Image& files);

    std::vector<std::string>* calls_ = nullptr;
    std::vector<std::string>* changes_ = nullptr;
    Dir live_;
    Dir durable_;
    int generation_ = 0;
    long counted_ = 0;
    long cut_at_ = -1;
    bool cut_ = false;
    long tear_at_ = -1;
    int tear_from_ = 0;
    int tear_to_ = 0;
    std::mt19937* tear_rng_ = nullptr;
    bool tearing_ = false;
};
