/*
 * Serves the engine's page-sized allocations from one reserved range cut into equal slots, and
 * hands other requests to the allocator the engine had before. Once install() has put the page_
 * functions in place, a pointer's address alone tells which side owns it, so freeing, resizing and
 * measuring start with that test. The mutex guards the free list and the counters; the bounds and
 * the slot size are set before the engine can call in.
 */
#include "page_cache_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// The page size the schema's files use; other sizes go to the engine's allocator.
constexpr int kPageBytes = 4096;

struct PageRange {
    sqlite3_mem_methods fallback{};
    std::size_t slot = 0; // a page with the engine's header for it
    char* begin = nullptr;
    char* end = nullptr;
    std::mutex mutex;
    char* untouched = nullptr;
    void* free_list = nullptr;
    PageCacheMemoryUse use;

    bool owns(const void* p) const { return p >= begin && p < end; }
    // Smaller requests are kept out, as each would take up a whole slot.
    bool fits(int n) const { return n > kPageBytes && std::size_t(n) <= slot; }
};

PageRange range;

void* take_slot()
{
    std::lock_guard<std::mutex> lock(range.mutex);
    void* p = range.free_list;
    // A free slot holds the next one's address in its own first bytes, so the list needs no extra
    // memory. Returned slots go out before untouched ones, so the touched count equals the peak
    // number in use.
    if (p) {
        range.free_list = *static_cast<void**>(p);
    } else if (range.untouched + range.slot <= range.end) {
        p = range.untouched;
        range.untouched += range.slot;
        ++range.use.touched;
    } else {
        return nullptr;
    }
    ++range.use.in_use;
    return p;
}

void give_back_slot(void* p)
{
    std::lock_guard<std::mutex> lock(range.mutex);
    *static_cast<void**>(p) = range.free_list;
    range.free_list = p;
    --range.use.in_use;
}

void* page_malloc(int n)
{
    if (range.fits(n))
        if (void* p = take_slot())
            return p;
    // Also reached when the range is full, so a page may live on either side.
    return range.fallback.xMalloc(n);
}

void page_free(void* p)
{
    if (range.owns(p))
        give_back_slot(p);
    else
        range.fallback.xFree(p);
}

int page_size_of(void* p)
{
    return range.owns(p) ? int(range.slot) : range.fallback.xSize(p);
}

void* page_realloc(void* p, int n)
{
    if (!range.owns(p))
        return range.fallback.xRealloc(p, n);
    if (range.fits(n))
        return p;
    // The new size no longer suits a slot, so this goes to the fallback. If that fails, the old
    // slot stays valid and owned by the caller, as realloc requires.
    void* moved = page_malloc(n);
    if (moved) {
        std::memcpy(moved, p, std::min(range.slot, std::size_t(n)));
        give_back_slot(p);
    }
    return moved;
}

int page_roundup(int n)
{
    // The slot size itself passes fits(), so a request rounded up here still lands in a slot.
    return range.fits(n) ? int(range.slot) : range.fallback.xRoundup(n);
}

int page_init(void* data)
{
    return range.fallback.xInit(data);
}

void page_shutdown(void* data)
{
    range.fallback.xShutdown(data);
}

bool install(std::size_t range_bytes)
{
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &range.fallback) != SQLITE_OK
        || sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK)
        return false;
    // Rounded up to a multiple of 16 to keep each slot aligned: a header of 100 bytes would make
    // 4196 into 4208.
    range.slot = (std::size_t(kPageBytes + header) + 15) & ~std::size_t(15);
    void* mapped = mmap(nullptr, range_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    // Pages in large units: the cache is read at scattered places all the time, and a large
    // unit costs one fault and one address translation entry where small pages cost 512.
    madvise(mapped, range_bytes, MADV_HUGEPAGE);
    range.begin = range.untouched = static_cast<char*>(mapped);
    range.end = range.begin + range_bytes;
    const sqlite3_mem_methods methods{page_malloc,  page_free, page_realloc,  page_size_of,
                                      page_roundup, page_init, page_shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK)
        return true;
    // The engine is in use already: it keeps its allocator.
    munmap(mapped, range_bytes);
    range.begin = range.end = range.untouched = nullptr;
    return false;
}

} // namespace

bool install_page_cache_memory(std::size_t range_bytes)
{
    // Runs once per process: the first caller's size stands, and later calls get that first result
    // whatever they pass.
    static const bool installed = install(range_bytes);
    return installed;
}

PageCacheMemoryUse page_cache_memory_use()
{
    std::lock_guard<std::mutex> lock(range.mutex);
    return range.use;
}
