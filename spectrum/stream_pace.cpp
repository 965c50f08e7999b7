#include "stream_pace.h"

#include <limits>

qint64 stream_pace::frameIntervalMs(quint32 fps)
{
    // Rounded up, so that the requests of any one second never outnumber fps (+1 for the first).
    const qint64 perSecond = qMax<qint64>(1, fps);
    return (1000 + perSecond - 1) / perSecond;
}

qint64 stream_pace::sinceLastRequest(qint64 nowMs) const
{
    const qint64 elapsed = nowMs - lastRequestMs_;
    // The clock was set back: a wait measured from a time still to come could last for hours.
    if (!sentOnce_ || elapsed < 0)
        return std::numeric_limits<qint64>::max();
    return elapsed;
}

qint64 stream_pace::waitBeforeRequest(qint64 nowMs, quint32 fps) const
{
    const qint64 elapsed = sinceLastRequest(nowMs);
    const qint64 due = awaiting_ ? kReplyTimeoutMs : frameIntervalMs(fps);
    return elapsed >= due ? 0 : due - elapsed;
}

bool stream_pace::replyOverdue(qint64 nowMs) const
{
    return awaiting_ && sinceLastRequest(nowMs) >= kReplyTimeoutMs;
}

void stream_pace::requestSent(qint64 nowMs)
{
    sentOnce_ = true;
    awaiting_ = true;
    lastRequestMs_ = nowMs;
}
