// The fair command pool on real threads: a client alone using every thread, a newcomer on the
// spare thread and the shares as soon as another client waits, work whose deadline passed while
// it waited dropped unrun (its promise rejected as a time-out), a client's full line and the
// ceiling of all clients' waiting work (the client holding the most refused first), work handed
// from one client's line to another's, and many threads submitting at once (also run under the
// thread checker). Work is held at gates the test opens one by one.
#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

pool_share share_of(fair_pool& pool, const QString& client, qint64 deadline = pool_share::kNoDeadline,
                    qint64 bytes = 0)
{
    pool_share s;
    s.pool = &pool;
    s.client = client;
    s.deadline_ms = deadline;
    s.bytes = bytes;
    return s;
}

// Lets through as many of the work held at it as the test releases, in no particular order.
class Turnstile {
public:
    void release(int n = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        permits_ += n;
        changed_.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return permits_ > 0; });
        --permits_;
    }
    // Lets everything through from now on (at the end of a test, whatever it found).
    void open() { release(1 << 20); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int permits_ = 0;
};

// Work of one client held at its turnstile, counted while it runs.
struct held_client {
    Turnstile turnstile;
    testenv::HighWater at_once;
    std::atomic<int> done{0};

    Promise<int> submit(fair_pool& pool, const QString& client)
    {
        return tarvex::run_on_pool(
            [this] {
                at_once.enter();
                turnstile.pass();
                at_once.leave();
                ++done;
                return 1;
            },
            share_of(pool, client));
    }
};

// What a promise was rejected with: "refused: <text>" for no room to wait, "ok" when fulfilled,
// empty when it did not settle in time.
QString outcome(const Promise<int>& p)
{
    auto seen = std::make_shared<QString>(); // outlives this call when the promise settles later
    p.then([seen](int) { *seen = "ok"; });
    p.fail<tarvex::no_room_to_wait>([seen](const tarvex::no_room_to_wait& e) {
        *seen = QStringLiteral("refused: ") + e.what();
        return 0;
    });
    testenv::waitUntil([&] { return !seen->isEmpty(); });
    return *seen;
}

bool refusedForTheCeiling(const Promise<int>& p)
{
    return outcome(p).startsWith("refused: Too many commands waiting: the commands of all clients");
}

TEST(FairPool, AClientAloneUsesEveryThreadANewcomerStartsOnTheSpareAndTheSharesApplyAsSoonAsAnotherWaits)
{
    QThreadPool threads;
    threads.setMaxThreadCount(4);
    held_client a, b; // outlive the pool, which waits for their work
    {
        fair_pool pool(&threads, 2);
        const auto open_at_end = qScopeGuard([&] {
            a.turnstile.open();
            b.turnstile.open();
        });
        std::vector<Promise<int>> held;
        for (int i = 0; i < 12; ++i)
            held.push_back(a.submit(pool, "A"));
        ASSERT_TRUE(testenv::waitUntil([&] { return a.at_once.now.load() == 4; }));
        EXPECT_EQ(pool.running("A"), 4) << "alone: every thread";

        // A newcomer starts at once on the spare thread; the rest of its work waits.
        for (int i = 0; i < 3; ++i)
            held.push_back(b.submit(pool, "B"));
        ASSERT_TRUE(testenv::waitUntil([&] { return b.at_once.now.load() == 1; }));
        EXPECT_EQ(pool.waiting("B"), 2);
        EXPECT_EQ(pool.running("A"), 4);

        // B waits: the thread one of A's frees goes to B, within its share, not back to A.
        a.turnstile.release();
        ASSERT_TRUE(testenv::waitUntil([&] { return a.done.load() == 1 && b.at_once.now.load() == 2; }));
        EXPECT_EQ(pool.running("A"), 3);
        EXPECT_EQ(pool.waiting("B"), 1);
        // Both at their share: the next thread freed stays free, as the pool was past its four.
        a.turnstile.release();
        ASSERT_TRUE(testenv::waitUntil([&] { return a.done.load() == 2; }));
        EXPECT_TRUE(testenv::waitUntil([&] { return pool.running("A") == 2; }));
        EXPECT_EQ(pool.running("B"), 2);
        EXPECT_EQ(pool.waiting("B"), 1);
        // Back within the four: the next freed goes back to A, as its share allows.
        a.turnstile.release();
        ASSERT_TRUE(testenv::waitUntil([&] { return a.done.load() == 3; }));
        EXPECT_TRUE(testenv::waitUntil([&] { return a.at_once.now.load() == 2; }));
        EXPECT_EQ(pool.running("A"), 2);
        EXPECT_EQ(pool.running("B"), 2);

        // B done: A alone again takes every thread.
        b.turnstile.release(3);
        EXPECT_TRUE(testenv::waitUntil([&] { return b.done.load() == 3; }));
        EXPECT_TRUE(testenv::waitUntil([&] { return pool.running("A") == 4; }));

        a.turnstile.release(9);
        int done = 0;
        for (const Promise<int>& p : held)
            p.then([&](int) { ++done; });
        EXPECT_TRUE(testenv::waitUntil([&] { return done == 15; }));
        EXPECT_EQ(a.at_once.highest.load(), 4);
        EXPECT_EQ(b.at_once.highest.load(), 2);
    }
    threads.waitForDone();
}

TEST(FairPool, ANewcomerBehindLongWorkOnTheSpareStartsOnAnotherOnceThatHasRunLong)
{
    QThreadPool threads;
    threads.setMaxThreadCount(1);
    std::atomic<qint64> now{0};
    held_client a, b, c; // outlive the pool, which waits for their work
    {
        fair_pool pool(&threads, 1, [&now] { return now.load(); });
        const auto open_at_end = qScopeGuard([&] {
            a.turnstile.open();
            b.turnstile.open();
            c.turnstile.open();
        });
        std::vector<Promise<int>> held{a.submit(pool, "A")};
        ASSERT_TRUE(testenv::waitUntil([&] { return a.at_once.now.load() == 1; }));
        held.push_back(b.submit(pool, "B"));
        ASSERT_TRUE(testenv::waitUntil([&] { return b.at_once.now.load() == 1; })) << "on the spare";

        now = fair_pool::kSpareLongMs / 2;
        held.push_back(c.submit(pool, "C"));
        EXPECT_EQ(pool.waiting("C"), 1) << "the spare's work has not run long yet";
        // Nothing else happens in the pool: its own look, once B's work has run long, starts C.
        now = fair_pool::kSpareLongMs;
        EXPECT_TRUE(testenv::waitUntil([&] { return c.at_once.now.load() == 1; }));
        EXPECT_EQ(pool.running("C"), 1);

        a.turnstile.release();
        b.turnstile.release();
        c.turnstile.release();
        EXPECT_TRUE(testenv::waitUntil([&] { return a.done + b.done + c.done == 3; }));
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
    held_client a, b; // outlive the pool, which waits for their work
    {
        fair_pool pool(&threads, 1);
        const auto open_at_end = qScopeGuard([&] {
            a.turnstile.open();
            b.turnstile.open();
        });
        pool.setClientWaiting(3);
        std::vector<Promise<int>> held;
        for (int i = 0; i < 4; ++i)
            held.push_back(a.submit(pool, "A"));
        ASSERT_TRUE(testenv::waitUntil([&] { return pool.running("A") == 1; }));
        EXPECT_EQ(pool.waiting("A"), 3);

        EXPECT_EQ(outcome(a.submit(pool, "A")),
                  "refused: Too many commands waiting: 3 of this client's commands wait for the command pool "
                  "already; send more once they are answered");
        EXPECT_EQ(pool.waiting("A"), 3) << "nothing of the refused request is queued";
        held.push_back(b.submit(pool, "B"));
        EXPECT_EQ(pool.waiting("B") + pool.running("B"), 1) << "taken in, on the spare thread";

        a.turnstile.release(4);
        b.turnstile.release();
        for (const Promise<int>& p : held)
            EXPECT_EQ(outcome(p), "ok");
        const Promise<int> again = a.submit(pool, "A");
        a.turnstile.release();
        EXPECT_EQ(outcome(again), "ok") << "room again once the line has moved";
    }
    threads.waitForDone();
}

// The whole pool's one thread and its spare one held by clients outside the test's counts, so
// that all else waits.
struct busy_pool {
    QThreadPool threads;
    std::unique_ptr<fair_pool> pool;
    held_client busy;
    std::vector<Promise<int>> holding;

    explicit busy_pool(int waiting_total, qint64 waiting_bytes = fair_pool::kDefaultWaitingTotalBytes)
    {
        threads.setMaxThreadCount(1);
        // Time stands still, so the work on the spare never grows long enough to open another.
        pool = std::make_unique<fair_pool>(&threads, 1, [] { return qint64(0); });
        pool->setWaitingTotal(waiting_total);
        pool->setWaitingTotalBytes(waiting_bytes);
        for (const QString holder : {"busy", "busy-spare"}) {
            holding.push_back(busy.submit(*pool, holder));
            testenv::waitUntil([&] { return pool->running(holder) == 1; });
        }
    }
    ~busy_pool()
    {
        busy.turnstile.open();
        pool.reset();
        threads.waitForDone();
    }
};

// Work that needs nothing but its turn.
Promise<int> quick(fair_pool& pool, const QString& client, qint64 bytes = 0)
{
    return tarvex::run_on_pool([] { return 1; }, share_of(pool, client, pool_share::kNoDeadline, bytes));
}

TEST(FairPool, OverTheCeilingOfAllTheClientHoldingTheMostGivesWayItsNewestFirst)
{
    busy_pool p(5);
    fair_pool& pool = *p.pool;
    std::vector<Promise<int>> a;
    for (int i = 0; i < 4; ++i)
        a.push_back(quick(pool, "A"));
    const Promise<int> b = quick(pool, "B");
    EXPECT_EQ(pool.waitingTotal(), 5);

    // A newcomer with less than A gets in: A's newest is refused in its place.
    const Promise<int> c = quick(pool, "C");
    EXPECT_TRUE(refusedForTheCeiling(a[3]));
    EXPECT_EQ(pool.waiting("A"), 3);
    EXPECT_EQ(pool.waiting("C"), 1);
    // A itself holds the most: its own next is the one refused.
    EXPECT_TRUE(refusedForTheCeiling(quick(pool, "A")));
    EXPECT_EQ(pool.waiting("A"), 3);
    // Until A holds no more than the others, each newcomer takes A's newest place.
    const Promise<int> d = quick(pool, "D");
    const Promise<int> e = quick(pool, "E");
    EXPECT_TRUE(refusedForTheCeiling(a[2]));
    EXPECT_TRUE(refusedForTheCeiling(a[1]));
    EXPECT_EQ(pool.waitingTotal(), 5);
    // Now everyone holds as much: a newcomer would hold as much as the most, and is refused.
    EXPECT_TRUE(refusedForTheCeiling(quick(pool, "F")));

    p.busy.turnstile.release();
    for (const Promise<int>& kept : {a[0], b, c, d, e})
        EXPECT_EQ(outcome(kept), "ok");
}

TEST(FairPool, AFloodOfFreshNamesNeverLocksOutAClientOfSmallerRequests)
{
    busy_pool p(1000, 4 * (20 * 1024 + fair_pool::kCommandOverheadBytes));
    fair_pool& pool = *p.pool;
    std::vector<Promise<int>> flood;
    for (int i = 0; i < 20; ++i)
        flood.push_back(quick(pool, QStringLiteral("fresh-%1").arg(i), 20 * 1024));
    EXPECT_EQ(pool.waitingTotal(), 4) << "the bytes of four fill the room";
    for (size_t i = 4; i < flood.size(); ++i)
        EXPECT_TRUE(refusedForTheCeiling(flood[i])) << "flood request " << i << " refused at once";

    // A small request gets in: one of the flood gives way, the newest of those that hold most.
    const Promise<int> honest = quick(pool, "honest", 200);
    EXPECT_TRUE(refusedForTheCeiling(flood[3]));
    EXPECT_EQ(pool.waiting("honest"), 1);
    // And stays in, however much more of the flood comes.
    for (int i = 20; i < 40; ++i)
        EXPECT_TRUE(refusedForTheCeiling(quick(pool, QStringLiteral("fresh-%1").arg(i), 20 * 1024)));
    EXPECT_EQ(pool.waiting("honest"), 1);

    p.busy.turnstile.release();
    EXPECT_EQ(outcome(honest), "ok");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(outcome(flood[size_t(i)]), "ok");
}

TEST(FairPool, APieceAloneGetsInWhateverItsSizeAndGivesWayToTheNextThatComes)
{
    busy_pool p(1000, 1024);
    const Promise<int> big = quick(*p.pool, "big", 64 * 1024 * 1024);
    EXPECT_EQ(p.pool->waiting("big"), 1);
    const Promise<int> small = quick(*p.pool, "small", 10);
    EXPECT_TRUE(refusedForTheCeiling(big));
    EXPECT_EQ(p.pool->waiting("small"), 1);
    p.busy.turnstile.release();
    EXPECT_EQ(outcome(small), "ok");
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
    EXPECT_LE(all.highest.load(), 4 + fair_pool::kSpareThreads);
    for (const testenv::HighWater& c : per_client)
        EXPECT_LE(c.highest.load(), 4) << "more than every thread, or than the share and the spare";
}

} // namespace
