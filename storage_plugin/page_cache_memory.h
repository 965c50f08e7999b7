#pragma once
// The engine's page-cache pages, served from one address range reserved for them instead of
// the heap. While a store grows, its page cache takes a new page for every page the file
// gains. On any thread but the main one the C library then extends that thread's heap one
// page and one mprotect at a time: about a tenth of the storage thread's time until the
// cache is full. The range is mapped once, the kernel backs it only as pages are first
// touched (in large pages where it offers them), and freed pages go back to a free list
// here. Every other allocation, and every page once the range is used up, goes to the
// engine's own allocator.
#include <cstddef>

// Installs the allocator; it must come before the engine's first use in the process, and a
// later call changes nothing. Returns whether pages are served from the range.
bool install_page_cache_memory(std::size_t range_bytes = std::size_t(512) << 20);

// What the range holds now: pages handed out and not freed, and pages ever handed out.
struct PageCacheMemoryUse {
    std::size_t in_use = 0;
    std::size_t touched = 0;
};
PageCacheMemoryUse page_cache_memory_use();
