#pragma once
// How fast a body arrives now, as opposed to over its whole age (MinimumRate): the bytes it
// brought in its last few seconds, over that time. Bytes that came long ago, as a burst at its
// start, do not make it fast now, while a stall of a second or two, as a busy server reads it
// late, leaves a steady body its pace; a body newer than a second counts a whole second, so what
// comes with its head is no pace either. Buckets of a second from its start, the last kBuckets
// kept; read on the injectable monotonic clock. Plain data, in its owner's thread.
#include <QtGlobal>

#include <array>

namespace tarvex::http {

class RecentPace {
public:
    static constexpr qint64 kBucketMs = 1000;
    static constexpr int kBuckets = 4;

    // Counting begins now, with nothing moved.
    void start();
    // `bytes` more arrived now.
    void add(qint64 bytes);
    // Bytes a second over the last kBuckets seconds (less for a younger body, never under one),
    // with `pending` more arriving now.
    double bytesPerSec(qint64 pending = 0) const;

private:
    qint64 bucketNow() const;

    qint64 startedMs_ = 0;
    qint64 last_ = 0; // the newest bucket written
    std::array<qint64, kBuckets> bytes_{}; // bucket n in bytes_[n % kBuckets], from last_ - kBuckets + 1 on
};

} // namespace tarvex::http
