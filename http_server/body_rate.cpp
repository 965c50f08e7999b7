#include "body_rate.h"

#include "clock.h"

namespace tarvex::http {

BodyRate::BodyRate(int graceMs, int minBytesPerSec)
    : graceMs_(qMax(0, graceMs)), minBytesPerSec_(qMax(1, minBytesPerSec))
{
}

void BodyRate::start()
{
    running_ = true;
    startedMs_ = Clock::nowMs();
}

// Bodies are bounded by the body limit (an int) and a connection lives days at most, so
// neither product can overflow.
bool BodyRate::behind(qint64 receivedBytes) const
{
    return (elapsedMs() - graceMs_) * minBytesPerSec_ > receivedBytes * 1000;
}

qint64 BodyRate::msLeft(qint64 receivedBytes) const
{
    // The first millisecond at which the bytes in no longer cover the time past the grace.
    const qint64 behindAt = graceMs_ + receivedBytes * 1000 / minBytesPerSec_ + 1;
    return behindAt - elapsedMs();
}

qint64 BodyRate::elapsedMs() const
{
    return Clock::nowMs() - startedMs_;
}

} // namespace tarvex::http
