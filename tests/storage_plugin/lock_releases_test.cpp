// A connection waiting for a lock is woken by the lowering of one in this process, not by the
// end of its sleep.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "lock_releases.h"

TEST(LockReleases, AWaiterWakesWhenALockIsLoweredOnAnotherThreadAndNotAtItsBound)
{
    std::atomic<bool> tried{false};
    qint64 waited_ms = -1;
    std::thread waiter([&] {
        lock_releases::tryingLock();
        tried = true;
        QElapsedTimer waited;
        waited.start();
        lock_releases::waitAfterTry(std::chrono::seconds(60));
        waited_ms = waited.elapsed();
    });
    while (!tried)
        std::this_thread::yield();
    lock_releases::released();
    waiter.join();
    EXPECT_LT(waited_ms, 30000) << "slept to its bound";
}

TEST(LockReleases, ALockLoweredBetweenTheTryAndTheWaitEndsTheWaitAtOnce)
{
    lock_releases::tryingLock();
    lock_releases::released();
    QElapsedTimer waited;
    waited.start();
    lock_releases::waitAfterTry(std::chrono::seconds(60));
    EXPECT_LT(waited.elapsed(), 30000);
}
