// The heap given back once large replies are gone: letting go of enough large replies has the
// free pages of the arenas given back on a thread of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "heap_release.h"
#include "test_env.h"

using tarvex::heap_release;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHeap = true; // its own allocator: glibc's settings and figures say nothing
#else
constexpr bool kSanitizerHeap = false;
#endif

// The process's resident memory, in bytes.
size_t residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// A block the compiler must really allocate and free: one written and dropped unseen may be
// left out altogether.
void* touched(size_t bytes)
{
    void* block = std::malloc(bytes);
    std::memset(block, 1, bytes);
    asm volatile("" : : "r"(block) : "memory");
    return block;
}

} // namespace

TEST(HeapRelease, TheFreedPagesInsideTheHeapGoBackOnceLargeRepliesAreLetGo)
{
    if (kSanitizerHeap)
        GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
    // Rows of a reply: blocks below the size glibc maps apart, each followed by a small block that
    // stays, so the freed ones are holes inside the heap that freeing alone never gives back.
    constexpr size_t kRow = 32 * 1024;
    constexpr int kRows = 2048; // 64 MiB
    std::vector<void*> rows, kept;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(touched(kRow));
        kept.push_back(touched(64));
    }
    for (void* row : rows)
        std::free(row);
    const size_t held = residentBytes();

    heap_release& release = heap_release::process();
    const int before = release.trims();
    release.let_go(heap_release::kTrimAfterBytes);
    EXPECT_TRUE(testenv::waitUntil([&] { return release.trims() > before; }));
    EXPECT_LT(residentBytes() + kRows * kRow / 2, held) << "at least half the freed rows given back";
    for (void* k : kept)
        std::free(k);
}

TEST(HeapRelease, LettingGoOfLargeRepliesGivesTheFreePagesBack)
{
    heap_release& release = heap_release::process();
    const int before = release.trims();
    release.let_go(heap_release::kTrimAfterBytes / 2);
    release.let_go(heap_release::kTrimAfterBytes / 2);
    EXPECT_TRUE(testenv::waitUntil([&] { return release.trims() > before; }));
}
