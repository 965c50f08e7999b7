#include "minimum_rate.h"

#include "clock.h"

namespace tarvex::http {

MinimumRate::MinimumRate(int graceMs, int minBytesPerSec)
    : defaultGraceMs_(qMax(0, graceMs)), minBytesPerSec_(qMax(1, minBytesPerSec)), graceMs_(defaultGraceMs_)
{
}

void MinimumRate::start(qint64 graceMs)
{
    running_ = true;
    graceMs_ = graceMs < 0 ? defaultGraceMs_ : graceMs;
    startedMs_ = Clock::monotonicMs();
}

// Bodies are bounded by the body limit (an int), the bytes a connection sends by what it can in
// days, and a holding lives days at most, so neither product can overflow.
bool MinimumRate::behind(qint64 movedBytes) const
{
    return (elapsedMs() - graceMs_) * minBytesPerSec_ > movedBytes * 1000;
}

bool MinimumRate::belowForAge(qint64 movedBytes) const
{
    return running_ && elapsedMs() * minBytesPerSec_ > movedBytes * 1000;
}

qint64 MinimumRate::msLeft(qint64 movedBytes) const
{
    // The first millisecond at which the bytes moved no longer cover the time past the grace.
    const qint64 behindAt = graceMs_ + movedBytes * 1000 / minBytesPerSec_ + 1;
    return behindAt - elapsedMs();
}

qint64 MinimumRate::elapsedMs() const
{
    return Clock::monotonicMs() - startedMs_;
}

} // namespace tarvex::http
