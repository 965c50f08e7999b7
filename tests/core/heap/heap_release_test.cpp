// The heap given back once large replies are gone: blocks of the mapped size and more come from
// mappings of their own, whatever was freed before, and go back as they are freed; letting go of
// enough large replies has the free pages of the arenas given back on a thread of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "heap_release.h"
#include "test_env.h"

using tarvex::heap_release;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHeap = true; // its own allocator: glibc's settings and figures say nothing
#else
constexpr bool kSanitizerHeap = false;
#endif

size_t mappedBytes()
{
    return mallinfo2().hblkhd;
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

TEST(HeapRelease, LargeBlocksAreMappedApartWhateverWasFreedBefore)
{
    if (kSanitizerHeap)
        GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
    heap_release::use_own_mappings();
    // A large block freed would have glibc map apart only blocks of its size from then on.
    constexpr size_t kLarge = 20 * 1024 * 1024;
    std::free(touched(kLarge));

    const size_t before = mappedBytes();
    void* block = touched(size_t(heap_release::kMappedBlockBytes));
    EXPECT_GE(mappedBytes(), before + size_t(heap_release::kMappedBlockBytes)) << "mapped apart";
    std::free(block);
    EXPECT_EQ(mappedBytes(), before) << "and given back as it is freed";
}

TEST(HeapRelease, LettingGoOfLargeRepliesGivesTheFreePagesBack)
{
    heap_release& release = heap_release::process();
    const int before = release.trims();
    release.let_go(heap_release::kTrimAfterBytes / 2);
    release.let_go(heap_release::kTrimAfterBytes / 2);
    EXPECT_TRUE(testenv::waitUntil([&] { return release.trims() > before; }));
}
