#include "frame_pace.h"

#include "stream_pace.h"

qint64 frame_pace::waitBeforeFrame(qint64 nowMs, quint32 fps) const
{
    // The clock was set back: a wait measured from a time still to come could last for hours.
    if (!takenOnce_ || nowMs < lastTakenMs_)
        return 0;
    const qint64 due = scheduledMs_ + stream_pace::frameIntervalMs(fps);
    return due > nowMs ? due - nowMs : 0;
}

void frame_pace::frameTaken(qint64 requestMs, quint32 fps)
{
    if (!takenOnce_) {
        takenOnce_ = true;
        lastTakenMs_ = scheduledMs_ = requestMs;
        return;
    }
    // A request older than the last one taken (one that was awaited when the client joined
    // its stream) earns no earlier frame.
    const qint64 at = qMax(requestMs, lastTakenMs_);
    const qint64 interval = stream_pace::frameIntervalMs(fps);
    scheduledMs_ = qBound(at - interval / 2, scheduledMs_ + interval, at);
    lastTakenMs_ = at;
}
