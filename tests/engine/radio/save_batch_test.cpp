// SaveBatch: the size limit, the age limit on the injectable clock, the stop, and the map
// form that keeps the latest entry per key.
#include <gtest/gtest.h>

#include <QList>
#include <QMap>
#include <functional>
#include <vector>

#include "clock.h"
#include "save_batch.h"

namespace {

using ListBatch = SaveBatch<QList<int>>;

// Keeps each batch as it was handed over; sizes() reduces them to numbers that can be compared
// with a table row.
struct Recorded {
    std::vector<QList<int>> handed;
    std::vector<int> sizes() const
    {
        std::vector<int> out;
        for (const auto& b : handed)
            out.push_back(b.size());
        return out;
    }
};

} // namespace

// The limits are 3 entries and 500 ms, and both must be exceeded, not just reached. The fourth
// entry makes 4 > 3 and leaves together with the three before it. Adding checks the size alone, so
// an old batch stays until flushIfOld() is called.
TEST(SaveBatch, SizeAgeAndStop)
{
    struct Row {
        const char* name;
        std::function<void(ListBatch&)> script;
        std::vector<int> handed;  // sizes of the batches handed over, in order
        int left;                 // entries still waiting at the end
    } rows[] = {
        {"at the size limit it waits", [](ListBatch& b) { for (int i = 0; i < 3; ++i) b.append(i); }, {}, 3},
        {"above the size limit all leave at once", [](ListBatch& b) { for (int i = 0; i < 4; ++i) b.append(i); },
         {4}, 0},
        {"the first age counts from construction",
         [](ListBatch& b) {
             tarvex::Clock::advanceMs(500);
             b.append(1);
             b.flushIfOld();  // 500 ms is not more than 500 ms
             tarvex::Clock::advanceMs(1);
             b.flushIfOld();
         },
         {1}, 0},
        {"the age counts from the last flush",
         [](ListBatch& b) {
             for (int i = 0; i < 4; ++i) b.append(i);  // flushed for size at 0 ms
             tarvex::Clock::advanceMs(400);
             b.append(9);
             b.flushIfOld();
             // Now 501 ms after the last flush but only 101 ms after the 9 was added, so the flush
             // shows that the age belongs to the batch and not to its entries.
             tarvex::Clock::advanceMs(101);
             b.flushIfOld();
         },
         {4, 1}, 0},
        {"an empty batch never flushes for age",
         [](ListBatch& b) {
             tarvex::Clock::advanceMs(10000);
             b.flushIfOld();
         },
         {}, 0},
        {"adding never tests the age",
         [](ListBatch& b) {
             tarvex::Clock::advanceMs(10000);
             b.append(1);
         },
         {}, 1},
        {"the stop hands over what waits, once",
         [](ListBatch& b) {
             b.append(1);
             b.append(2);
             b.flush();
             // Finds nothing left and must not hand over an empty batch.
             b.flush();
         },
         {2}, 0},
        {"removed entries never leave",
         [](ListBatch& b) {
             b.append(7);
             b.append(8);
             b.append(7);
             // Both sevens go, not just the first, which leaves a batch of one.
             b.removeIf([](int x) { return x == 7; });
             b.flush();
         },
         {1}, 0},
    };
    for (const Row& r : rows) {
        // Set up anew for each row and ahead of the batch, whose first age counts from its
        // construction. Time advanced by one script thus cannot age the batch of the next.
        tarvex::FixedClockScope clock(1700000000000);
        Recorded rec;
        ListBatch batch({3, 500, "Emit test batch:", nullptr}, [&](const QList<int>& b) { rec.handed.push_back(b); });
        r.script(batch);
        EXPECT_EQ(rec.sizes(), r.handed) << r.name;
        EXPECT_EQ(batch.size(), r.left) << r.name;
    }
}

// The limit of 2 counts keys, not calls: the second put for key 1 replaces the value, so three
// calls leave two entries waiting. Key 3 makes 3 > 2, and all three leave together, key 1 with its
// later value.
TEST(SaveBatch, MapKeepsTheLatestEntryPerKey)
{
    tarvex::FixedClockScope clock(1700000000000);
    std::vector<QMap<int, QString>> handed;
    SaveBatch<QMap<int, QString>> batch({2, 2000}, [&](const QMap<int, QString>& b) { handed.push_back(b); });
    batch.put(1, QStringLiteral("first"));
    batch.put(1, QStringLiteral("second"));
    batch.put(2, QStringLiteral("other"));
    EXPECT_TRUE(handed.empty()) << "two keys are not more than two";
    batch.put(3, QStringLiteral("third"));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].value(1), QStringLiteral("second"));
    EXPECT_EQ(handed[0].size(), 3);
    EXPECT_TRUE(batch.isEmpty()) << "a flush empties the batch, which may fill again at once";
}
