#pragma once
// Which frames of its station stream one client takes, so that it gets them at its own frame
// rate while faster clients share the same stream. A client takes the frame of a request when
// it is due as the request goes out; the frames it takes then average at most fps a second:
// each take moves its schedule on by one frame interval, and a take that came late carries at
// most half an interval of that lateness on, so it catches up on a frame that fell between two
// requests but never makes up for a long gap with a burst. The schedule stays with the client
// when it subscribes anew, so subscribing again and again gets it no frame sooner.
// Times are milliseconds of tarvex::Clock; no timers in here.
#include <QtGlobal>

class frame_pace {
public:
    // Milliseconds from `nowMs` until the client takes its next frame; 0 when it would now.
    qint64 waitBeforeFrame(qint64 nowMs, quint32 fps) const;
    // The client takes the frame of the request sent at `requestMs`.
    void frameTaken(qint64 requestMs, quint32 fps);

private:
    bool takenOnce_ = false;
    qint64 lastTakenMs_ = 0;
    qint64 scheduledMs_ = 0; // the moment its last frame was due; at most lastTakenMs_
};
