/*
 * Keeps bytes per second of age in a ring of slots, cleared lazily by add(), and averages them on
 * request.
 */
#include "recent_pace.h"

#include "clock.h"

#include <algorithm>

namespace tarvex::http {

void RecentPace::start()
{
    startedMs_ = Clock::monotonicMs();
    last_ = 0;
    bytes_.fill(0);
}

qint64 RecentPace::bucketNow() const
{
    return qMax<qint64>(0, Clock::monotonicMs() - startedMs_) / kBucketMs;
}

void RecentPace::add(qint64 bytes)
{
    const qint64 now = bucketNow();
    // The buckets passed since the last write held nothing.
    for (qint64 b = last_ + 1; b <= now && b <= last_ + kBuckets; ++b)
        bytes_[size_t(b % kBuckets)] = 0;
    last_ = qMax(last_, now);
    bytes_[size_t(now % kBuckets)] += bytes;
}

double RecentPace::bytesPerSec(qint64 pending) const
{
    const qint64 now = bucketNow();
    const qint64 first = qMax<qint64>(0, now - kBuckets + 1);
    qint64 moved = pending;
    // Slots past last_ are stale: with last_ 5 and now 7, buckets 4 and 5 count, while the slots
    // of 6 and 7 still hold 2 and 3.
    for (qint64 b = qMax(first, last_ - kBuckets + 1); b <= qMin(now, last_); ++b)
        moved += bytes_[size_t(b % kBuckets)];
    // At 5500 ms first is 2, so the span is 3500 ms.
    const qint64 span = qMax(kBucketMs, Clock::monotonicMs() - (startedMs_ + first * kBucketMs));
    return double(moved) * 1000.0 / double(span);
}

} // namespace tarvex::http
