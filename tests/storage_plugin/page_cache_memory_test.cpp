// The page-cache allocator on real database files, in a process of its own so that it is
// installed before the engine's first use: pages come from its range until the range is
// used up and from the heap after, every byte written reads back, and closed connections
// give their pages back for the next ones.
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "page_cache_memory.h"

namespace {

// Room for a few hundred pages: the stores below outgrow it.
constexpr std::size_t kRangeBytes = std::size_t(2) << 20;
constexpr int kRows = 4000;
constexpr int kBodyBytes = 2000;

void install()
{
    ASSERT_TRUE(install_page_cache_memory(kRangeBytes));
}

sqlite3* open(const QString& file)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    // Every page the store has stays in the cache.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA cache_size = -65536", nullptr, nullptr, nullptr), SQLITE_OK);
    return db;
}

std::string text(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

// Row i's body is kBodyBytes of the letter 'A' + i % 26; its sum over all rows, computed
// here apart from the engine.
std::string expectedChecksum()
{
    long long sum = 0;
    for (int i = 1; i <= kRows; ++i)
        sum += (65 + i % 26) * static_cast<long long>(i);
    return std::to_string(kRows) + "|" + std::to_string(static_cast<long long>(kRows) * kBodyBytes) + "|" +
        std::to_string(sum);
}

const char* const kChecksum =
    "SELECT count(*) || '|' || sum(length(body)) || '|' || sum(unicode(body) * id) FROM t";

void fill(sqlite3* db)
{
    const std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
                            "BEGIN;"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRows) + ") INSERT INTO t(id, body) SELECT i, printf('%.*c', " + std::to_string(kBodyBytes) +
        ", char(65 + i % 26)) FROM n;"
        "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// The size of the range's slots, as the engine sees it.
std::size_t slotBytes()
{
    void* page = sqlite3_malloc(4097);
    const std::size_t bytes = std::size_t(sqlite3_msize(page));
    sqlite3_free(page);
    return bytes;
}

TEST(PageCacheMemory, PagesComeFromTheRangeUntilItIsUsedUpAndFromTheHeapAfterwards)
{
    install();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("store.db"));

    sqlite3* db = open(file);
    fill(db);
    const PageCacheMemoryUse filled = page_cache_memory_use();
    // The store's pages (about 2,000) need more than the range holds: it is used up, and
    // stays in use while the connection keeps its cache (but for a page-sized scratch block
    // of the engine's that came and went).
    EXPECT_GT((filled.touched + 1) * slotBytes(), kRangeBytes) << "the range was not used up";
    EXPECT_GT(filled.in_use * 10, filled.touched * 9);
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(text(db, kChecksum), expectedChecksum());
    sqlite3_close(db);
    EXPECT_EQ(page_cache_memory_use().in_use, 0u);

    // A new connection reads the store back through the pages the first one gave back.
    db = open(file);
    EXPECT_EQ(text(db, kChecksum), expectedChecksum());
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    const PageCacheMemoryUse reread = page_cache_memory_use();
    EXPECT_EQ(reread.touched, filled.touched);
    EXPECT_GT(reread.in_use * 10, filled.touched * 9);
    sqlite3_close(db);
    EXPECT_EQ(page_cache_memory_use().in_use, 0u);
}

TEST(PageCacheMemory, APageResizedKeepsItsBytesAndBeyondItsSlotGivesTheSlotBack)
{
    install();
    const std::size_t inUse = page_cache_memory_use().in_use;
    const int slot = int(slotBytes());
    ASSERT_GT(slot, 4096);

    // Within its slot a block stays where it is.
    void* page = sqlite3_malloc(4097);
    EXPECT_EQ(sqlite3_realloc(page, slot), page);
    EXPECT_EQ(page_cache_memory_use().in_use, inUse + 1);
    sqlite3_free(page);

    // Smaller than a page or larger than the slot, it moves to the heap with its bytes.
    for (const int size : {3000, 9000}) {
        auto* bytes = static_cast<unsigned char*>(sqlite3_malloc(4097));
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(page_cache_memory_use().in_use, inUse + 1) << "a page-sized block did not come from the range";
        for (int i = 0; i < slot; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7);
        auto* moved = static_cast<unsigned char*>(sqlite3_realloc(bytes, size));
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(page_cache_memory_use().in_use, inUse) << "resized to " << size;
        bool same = true;
        for (int i = 0; i < std::min(size, slot); ++i)
            same = same && moved[i] == static_cast<unsigned char>(i * 7);
        EXPECT_TRUE(same) << "resized to " << size;
        sqlite3_free(moved);
    }
}

} // namespace
