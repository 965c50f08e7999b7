#pragma once
// How often one station may be asked for a frame, across every stream that watches it. Each
// stream asks at most at the frame-rate cap, so a station watched with many sets of figures
// would be asked once per set at that rate; its requests go out at least one interval of twice
// the cap apart instead. Two sets still run at the full rate side by side; more take turns
// (station_streams keeps the turns), and a station's load no longer grows with the sets asked.
// Times are milliseconds of tarvex::Clock; no timers in here.
#include "spectrum_subscription.h"
#include "stream_pace.h"

class station_pace {
public:
    // Requests to one station per second at most: twice the frame rate one stream may ask.
    static constexpr quint32 kMaxRequestsPerSecond = 2 * spectrum_subscription::kMaxFps;
    static qint64 intervalMs() { return stream_pace::frameIntervalMs(kMaxRequestsPerSecond); }

    // Milliseconds from `nowMs` until the station may be asked again; 0 when it may be now.
    qint64 waitBeforeRequest(qint64 nowMs) const { return spacing_.waitBeforeRequest(nowMs, kMaxRequestsPerSecond); }

    void requestSent(qint64 nowMs)
    {
        // Only the spacing counts here: each stream awaits its own reply.
        spacing_.requestSent(nowMs);
        spacing_.replyArrived();
    }

private:
    stream_pace spacing_;
};
