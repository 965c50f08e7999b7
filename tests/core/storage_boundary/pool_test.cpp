// The connection pool: slot reuse, a lease without an instance, and many threads leasing
// at once while the pool grows.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "environment.h"
#include "exceptions.h"
#include "fake_database.h"
#include "pooled_connection.h"

namespace {

// Every test starts with an empty pool fed by a counting source, so created shows how often the
// pool asked for a new instance instead of reusing one.
class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        pooled_connection::reset_pool();
        created = 0;
        fail_on_call = -1;
        pooled_connection::set_instance_source([this]() -> std::shared_ptr<IDatabase> {
            // Calls are numbered from 0, and a failing call is counted as well. With fail_on_call
            // at -1 no call matches, so none fails.
            const int call = created++;
            if (call == fail_on_call)
                throw db_create_error("unable to open database file");
            return std::make_shared<FakeDatabase>();
        });
    }
    void TearDown() override
    {
        // The source captures the fixture, so it has to be taken out before the fixture dies, or
        // the pool would be left with a dangling pointer.
        pooled_connection::set_instance_source(nullptr);
        pooled_connection::reset_pool();
    }

    // Atomic because the source runs on whichever thread is leasing, and one test leases from
    // sixteen at once.
    std::atomic<int> created{0};
    std::atomic<int> fail_on_call{-1};
};

} // namespace

TEST_F(Pool, ReleasedSlotGoesToTheNextLeaseWithoutANewInstance)
{
    auto a = std::make_unique<pooled_connection>();
    auto b = std::make_unique<pooled_connection>();
    auto c = std::make_unique<pooled_connection>();
    a->database();
    // Holding this pointer keeps the object alive, so a new instance cannot land on the same
    // address and make the comparison below pass by accident.
    const std::shared_ptr<IDatabase> second = b->database();
    c->database();
    EXPECT_EQ((std::vector<int>{a->index(), b->index(), c->index()}), (std::vector<int>{0, 1, 2}));
    b.reset();
    pooled_connection d;
    EXPECT_EQ(d.database(), second);
    EXPECT_EQ(d.index(), 1);
    EXPECT_EQ(created, 3);

    a.reset();
    c.reset();
    // d still holds slot 1, so slots 0 and 2 are free and the lower one is expected.
    pooled_connection e;
    e.database();
    EXPECT_EQ(e.index(), 0) << "all released: the first slot again";
    EXPECT_EQ(pooled_connection::pool_size(), 3);
}

TEST_F(Pool, LeasesWaitingForTheirTurnHoldNoInstance)
{
    // A thousand requests queued by one client, each with its handler's lease: the pool grows
    // only with the leases whose work asks for storage.
    std::vector<std::unique_ptr<pooled_connection>> waiting;
    for (int i = 0; i < 1000; ++i)
        waiting.push_back(std::make_unique<pooled_connection>());
    EXPECT_EQ(created, 0);
    EXPECT_EQ(pooled_connection::pool_size(), 0);
    EXPECT_EQ(waiting.front()->index(), -1);

    waiting[0]->database();
    waiting[1]->database();
    EXPECT_EQ(created, 2);
    waiting.erase(waiting.begin(), waiting.begin() + 2);
    waiting.back()->database();
    EXPECT_EQ(created, 2) << "a released instance serves the next lease that asks";
    EXPECT_EQ(pooled_connection::pool_size(), 2);
}

TEST_F(Pool, LeaseWithoutInstanceHoldsNoSlot)
{
    fail_on_call = 0;
    {
        pooled_connection failed;
        EXPECT_THROW(failed.database(), MessageException);
        EXPECT_THROW(failed.database(), MessageException) << "a failed claim is not tried again";
        EXPECT_EQ(failed.index(), -1);
        EXPECT_EQ(pooled_connection::pool_size(), 0);
        // Two throws but one call of the source: the second throw comes from the lease, which
        // remembers its failure.
        EXPECT_EQ(created, 1);
    }
    // A fresh lease may try again. This is call 1, which succeeds, and it gets slot 0 because the
    // failure left no slot behind.
    pooled_connection next;
    EXPECT_NE(next.database(), nullptr);
    EXPECT_EQ(next.index(), 0);
}

TEST_F(Pool, FirstLeaseWritesItsLogLines)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("tarvex.ini");
    {
        // The inner scope ends the QSettings object, whose destructor writes the ini file out
        // before environment::init reads it.
        QSettings s(ini, QSettings::IniFormat);
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", dir.filePath("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "DEBUG");
    }
    environment::init(ini, 1, 0);
    {
        pooled_connection lease;
        lease.database();
    }
    {
        pooled_connection again;
        again.database();
        // Call 0 made the instance of slot 0, which again reuses and still holds. The next lease
        // must therefore append slot 1, and that is call 1, the one that fails.
        fail_on_call = 1;
        pooled_connection failed;
        EXPECT_THROW(failed.database(), MessageException);
    }
    QFile log(dir.filePath("main.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    for (const char* line : {"db_pool[0] ready to allocate(append new)", "db_pool[0] allocated(appended new)",
                             "db_pool[0] released", "db_pool[0] allocated", "db_pool[1] ready to allocate(append new)",
                             "Exception: unable to open database file"})
        EXPECT_TRUE(text.contains(QString::fromLatin1(line))) << line << "\n" << text.toStdString();
}

TEST_F(Pool, SixteenThreadsShareThePoolWhileItGrowsAndOneOpeningFails)
{
    fail_on_call = 3;
    const int threads = 16, rounds = 300;
    std::atomic<int> failed_leases{0}, overlapping_use{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                pooled_connection lease;
                std::shared_ptr<IDatabase> db;
                try {
                    db = lease.database();
                } catch (const MessageException&) {
                    ++failed_leases;
                    continue;
                }
                auto* fake = static_cast<FakeDatabase*>(db.get());
                // exchange returns the former value, so true means another lease is using this
                // instance right now.
                if (fake->in_use.exchange(true))
                    ++overlapping_use;
                std::this_thread::yield();
                // Cleared while the lease still holds the slot; after the release, the next holder
                // could find the flag set and count a false overlap.
                fake->in_use = false;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failed_leases, 1);
    EXPECT_EQ(overlapping_use, 0) << "an instance served two leases at once";
    EXPECT_LE(pooled_connection::pool_size(), threads);
    EXPECT_EQ(pooled_connection::pool_size(), created - 1);

    // Every slot is free again: as many leases as slots take them without a new instance.
    const int size = pooled_connection::pool_size();
    const int before = created;
    // The leases stay alive together so that each has to take a different slot; released one by
    // one, they could all reuse the first.
    std::vector<std::unique_ptr<pooled_connection>> all;
    for (int i = 0; i < size; ++i) {
        all.push_back(std::make_unique<pooled_connection>());
        all.back()->database();
    }
    EXPECT_EQ(created, before);
}
