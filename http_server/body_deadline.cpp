#include "body_deadline.h"

#include "clock.h"

namespace tarvex::http {

BodyDeadline::BodyDeadline(int baseMs, int minBytesPerSec)
    : baseMs_(qMax(1, baseMs)), minBytesPerSec_(qMax(1, minBytesPerSec))
{
}

void BodyDeadline::start(qint64 declaredBytes)
{
    running_ = true;
    startedMs_ = Clock::nowMs();
    declaredBytes_ = declaredBytes;
}

qint64 BodyDeadline::msLeft(qint64 receivedBytes) const
{
    // Sizes are bounded by the body limit (an int), so the product cannot overflow.
    const qint64 size = qMax(declaredBytes_, receivedBytes);
    return baseMs_ + size * 1000 / minBytesPerSec_ - elapsedMs();
}

qint64 BodyDeadline::elapsedMs() const
{
    return Clock::nowMs() - startedMs_;
}

} // namespace tarvex::http
