/*
 * Sums the large replies let go on other threads and, past a threshold, wakes one lazily started
 * worker to trim the heap.
 */
#include "heap_release.h"

#include <chrono>
#include <malloc.h>

namespace tarvex {

heap_release& heap_release::process()
{
    static heap_release release;
    return release;
}

heap_release::~heap_release()
{
    {
        // Set under the lock, so run() cannot miss it between testing its condition and going to
        // sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void heap_release::let_go(qint64 bytes)
{
    // fetch_add returns the sum before this call: 15 MiB counted plus 2 MiB here gives 17 and
    // passes the 16 MiB threshold.
    if (bytes < kLargeReplyBytes || let_go_.fetch_add(bytes) + bytes < kTrimAfterBytes)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        if (!started_) {
            started_ = true;
            thread_ = std::thread([this] { run(); });
        }
    }
    wake_.notify_all();
}

void heap_release::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || let_go_.load() >= kTrimAfterBytes; });
        if (stopping_)
            return;
        let_go_.store(0);
        // Unlocked while trimming, so a let_go past the threshold need not wait for it.
        lock.unlock();
        malloc_trim(0);
        trims_.fetch_add(1);
        lock.lock();
        // Replies let go meanwhile wait for the next pass.
        wake_.wait_for(lock, std::chrono::milliseconds(kTrimGapMs), [this] { return stopping_; });
    }
}

} // namespace tarvex
