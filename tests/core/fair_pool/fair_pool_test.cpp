// The fair command pool on real threads: one client's share while another client is served,
// work whose deadline passed while it waited dropped unrun (its promise rejected as a
// time-out), work handed from one client's line to another's, and many threads submitting at
// once (also run under the thread checker).
#include <gtest/gtest.h>

#include <QThreadPool>
#include <atomic>
#include <thread>
#include <vector>

#include "fair_pool.h"
#include "gate.h"
#include "high_water.h"
#include "promise.h"
#include "promise_pool.h"
#include "test_env.h"

using tarvex::fair_pool;
using tarvex::pool_share;
using tarvex::Promise;

namespace {

pool_share share_of(fair_pool& pool, const QString& client, qint64 deadline = pool_share::kNoDeadline)
{
    pool_share s;
    s.pool = &pool;
    s.client = client;
    s.deadline_ms = deadline;
    return s;
}

TEST(FairPool, OneClientHoldsItsShareWhileAnotherClientIsServed)
{
    QThreadPool threads;
    threads.setMaxThreadCount(4);
    {
        fair_pool pool(&threads, 2);
        testenv::Gate gate;
        testenv::HighWater a;
        std::vector<Promise<int>> held;
        for (int i = 0; i < 12; ++i)
            held.push_back(tarvex::run_on_pool(
                [&, i] {
                    a.enter();
                    gate.wait();
                    a.leave();
                    return i;
                },
                share_of(pool, "A")));
        ASSERT_TRUE(testenv::waitUntil([&] { return a.now.load() == 2; }));
        EXPECT_EQ(pool.running("A"), 2);
        EXPECT_EQ(pool.waiting("A"), 10);

        int answered = 0;
        tarvex::run_on_pool([] { return 7; }, share_of(pool, "B")).then([&](int v) { answered = v; });
        EXPECT_TRUE(testenv::waitUntil([&] { return answered == 7; }));
        EXPECT_EQ(a.now.load(), 2) << "B was served while A's first two still ran";

        gate.open();
        int done = 0;
        for (const Promise<int>& p : held)
            p.then([&](int) { ++done; });
        EXPECT_TRUE(testenv::waitUntil([&] { return done == 12; }));
        EXPECT_EQ(a.highest.load(), 2);
    }
    threads.waitForDone();
}

TEST(FairPool, WorkWhoseDeadlinePassedWhileItWaitedIsNotRun)
{
    QThreadPool threads;
    threads.setMaxThreadCount(1);
    std::atomic<qint64> now{1000};
    {
        fair_pool pool(&threads, 1, [&] { return now.load(); });
        testenv::Gate gate;
        std::atomic<bool> first_started{false};
        std::atomic<bool> late_ran{false};
        std::atomic<bool> other_ran{false};
        const Promise<void> first = tarvex::run_on_pool(
            [&] {
                first_started = true;
                gate.wait();
            },
            share_of(pool, "A"));
        ASSERT_TRUE(testenv::waitUntil([&] { return first_started.load(); }));
        const Promise<int> late = tarvex::run_on_pool(
            [&] {
                late_ran = true;
                return 1;
            },
            share_of(pool, "A", 1500));
        const Promise<int> other = tarvex::run_on_pool(
            [&] {
                other_ran = true;
                return 2;
            },
            share_of(pool, "B", 5000));

        now = 2000; // past the first deadline, before the second
        gate.open();
        bool timed_out = false;
        late.fail<tarvex::promise_timeout_error>([&](const tarvex::promise_timeout_error&) {
            timed_out = true;
            return 0;
        });
        int other_value = 0;
        other.then([&](int v) { other_value = v; });
        EXPECT_TRUE(testenv::waitUntil([&] { return timed_out && other_value == 2; }));
        EXPECT_FALSE(late_ran.load());
        EXPECT_TRUE(other_ran.load());
        EXPECT_EQ(pool.waiting("A") + pool.waiting("B"), 0);
    }
    threads.waitForDone();
}

TEST(FairPool, AClientsFullLineRefusesItsNextRequestAndNoOtherClients)
{
    QThreadPool threads;
    threads.setMaxThreadCount(1);
    {
        fair_pool pool(&threads, 1);
        pool.setClientWaiting(3);
        testenv::Gate gate;
        std::vector<Promise<void>> held;
        held.push_back(tarvex::run_on_pool([&] { gate.wait(); }, pool.share("A", 0)));
        ASSERT_TRUE(testenv::waitUntil([&] { return pool.running("A") == 1; }));
        for (int i = 0; i < 3; ++i)
            held.push_back(tarvex::run_on_pool([] {}, pool.share("A", 0)));
        EXPECT_EQ(pool.waiting("A"), 3);

        EXPECT_THROW(pool.share("A", 0), tarvex::client_line_full);
        EXPECT_EQ(pool.waiting("A"), 3) << "nothing of the refused request is queued";
        EXPECT_NO_THROW(pool.share("B", 0));

        gate.open();
        int done = 0;
        for (const Promise<void>& p : held)
            p.then([&] { ++done; });
        EXPECT_TRUE(testenv::waitUntil([&] { return done == 4; }));
        EXPECT_NO_THROW(pool.share("A", 0)) << "room again once the line has moved";
    }
    threads.waitForDone();
}

TEST(FairPool, WorkWithoutAPoolGoesToTheProcessWidePool)
{
    int value = 0;
    tarvex::run_on_pool([] { return 3; }, pool_share()).then([&](int v) { value = v; });
    EXPECT_TRUE(testenv::waitUntil([&] { return value == 3; }));
}

TEST(FairPool, SettledWorkMayHandItsPromiseToAnotherClientsLine)
{
    QThreadPool threads;
    threads.setMaxThreadCount(2);
    {
        fair_pool pool(&threads, 1);
        tarvex::Resolver<QString> done;
        tarvex::settle_on_pool(
            done,
            [&pool](const tarvex::Resolver<QString>& first) {
                tarvex::settle_on_pool(
                    first, [](const tarvex::Resolver<QString>& second) { second.resolve(QStringLiteral("second")); },
                    share_of(pool, "B"));
            },
            share_of(pool, "A"));
        QString value;
        done.promise().then([&](const QString& v) { value = v; });
        EXPECT_TRUE(testenv::waitUntil([&] { return value == "second"; }));

        tarvex::Resolver<int> failing;
        tarvex::settle_on_pool(
            failing, [](const tarvex::Resolver<int>&) { throw std::runtime_error("refused"); }, share_of(pool, "A"));
        QString error;
        failing.promise().fail([&](const std::exception& e) {
            error = e.what();
            return 0;
        });
        EXPECT_TRUE(testenv::waitUntil([&] { return error == "refused"; }));
    }
    threads.waitForDone();
}

TEST(FairPool, ManyThreadsSubmittingAtOnceKeepEveryLimit)
{
    constexpr int kSubmitters = 8;
    constexpr int kEach = 200;
    QThreadPool threads;
    threads.setMaxThreadCount(4);
    std::atomic<int> ran{0};
    testenv::HighWater all;
    std::vector<testenv::HighWater> per_client(4);
    {
        fair_pool pool(&threads, 2);
        std::vector<std::thread> submitters;
        for (int t = 0; t < kSubmitters; ++t)
            submitters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const int client = (t + i) % 4;
                    auto work = [&, client] {
                        all.enter();
                        per_client[size_t(client)].enter();
                        ++ran;
                        per_client[size_t(client)].leave();
                        all.leave();
                    };
                    // Submitted from threads without an event loop: nothing is attached.
                    tarvex::settle_on_pool(
                        tarvex::Resolver<void>(),
                        [work](const tarvex::Resolver<void>& d) mutable {
                            work();
                            d.resolve();
                        },
                        share_of(pool, QStringLiteral("client-%1").arg(client)));
                }
            });
        for (std::thread& s : submitters)
            s.join();
        EXPECT_TRUE(testenv::waitUntil([&] { return ran.load() == kSubmitters * kEach; }, 60000));
    }
    threads.waitForDone();
    EXPECT_LE(all.highest.load(), 4);
    for (const testenv::HighWater& c : per_client)
        EXPECT_LE(c.highest.load(), 2);
}

} // namespace
