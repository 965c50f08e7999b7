#include "lock_releases.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lock_releases {
namespace {

std::atomic<std::uint64_t> lowered{0};
std::atomic<int> waiters{0};
std::mutex waiting;
std::condition_variable moved;

// The count this thread saw as it last tried a lock.
thread_local std::uint64_t seen_at_try = 0;

} // namespace

void tryingLock()
{
    seen_at_try = lowered.load();
}

void released()
{
    lowered.fetch_add(1);
    if (waiters.load() == 0)
        return;
    // Taken and let go so that a waiter between its look at the count and its sleep is asleep
    // before it is woken.
    { std::lock_guard<std::mutex> hold(waiting); }
    moved.notify_all();
}

void waitAfterTry(std::chrono::microseconds bound)
{
    const std::uint64_t seen = seen_at_try;
    waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> hold(waiting);
        moved.wait_for(hold, bound, [seen] { return lowered.load() != seen; });
    }
    waiters.fetch_sub(1);
}

} // namespace lock_releases
