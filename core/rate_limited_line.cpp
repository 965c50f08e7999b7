/*
 * Turns RateLimitedReport's counts into written lines. An event that gets no line arms a one-shot
 * timer. Its callback flushes, and flushing arms it again while events remain folded.
 */
#include "rate_limited_line.h"

#include <QTimer>
#include <limits>

#include "clock.h"

namespace tarvex {

RateLimitedLine::RateLimitedLine(qint64 intervalMs, Write write)
    : report_(intervalMs), write_(std::move(write)), self_(QSharedPointer<RateLimitedLine*>::create(this))
{
}

RateLimitedLine::~RateLimitedLine() { *self_ = nullptr; }

void RateLimitedLine::event()
{
    const qint64 n = report_.count(Clock::monotonicMs());
    if (n > 0)
        write_(n);
    else
        flushWhenDue();
}

void RateLimitedLine::flush()
{
    const qint64 n = report_.flush(Clock::monotonicMs());
    if (n > 0)
        write_(n);
    flushWhenDue();
}

// A timer on this thread's event loop looks again when the interval ends; one at a time.
void RateLimitedLine::flushWhenDue()
{
    // With an interval of 1000, a line at 0 and an event at 300, 700 ms are left.
    const qint64 left = report_.msUntilFlush(Clock::monotonicMs());
    if (left < 0 || flushPending_)
        return;
    flushPending_ = true;
    const int ms = int(qBound<qint64>(0, left, std::numeric_limits<int>::max()));
    // The timer may outlive the object: the weak reference then yields null and nothing is
    // touched.
    QTimer::singleShot(ms, [self = self_.toWeakRef()] {
        const QSharedPointer<RateLimitedLine*> line = self.toStrongRef();
        if (!line || !*line)
            return;
        (*line)->flushPending_ = false;
        (*line)->flush();
    });
}

} // namespace tarvex
