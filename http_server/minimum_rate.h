#pragma once
// The pace at which a holding of the HTTP server must move bytes (a request body coming in, the
// replies going out), as reverse proxies hold it: after a grace from its start, every second
// must have moved the minimum rate's bytes, so it falls behind once moved < (elapsed - grace) x
// rate. Bytes that came early buy time for later; a declared length buys nothing, so a large
// body announced and trickled in falls behind as soon as a small one would. Counted on the
// injectable monotonic clock, so that a step of the date moves no pace.
#include <QtGlobal>

namespace tarvex::http {

class MinimumRate {
public:
    // Values below 0 (grace) and 1 (rate) count as those.
    MinimumRate(int graceMs, int minBytesPerSec);

    // The holding begins now, with `graceMs` of grace (the constructor's when negative).
    void start(qint64 graceMs = -1);
    // The holding runs on with another grace, from the same start.
    void setGraceMs(qint64 graceMs) { graceMs_ = qMax<qint64>(0, graceMs); }
    void stop() { running_ = false; }
    bool running() const { return running_; }

    // Whether a holding that has moved `movedBytes` since start() has fallen behind the rate.
    bool behind(qint64 movedBytes) const;
    // Whether it moves less than the rate over its whole age, the grace not counted: not cut for
    // it, but the first to give way when its room is full (client_shares.h).
    bool belowForAge(qint64 movedBytes) const;
    // Milliseconds until it falls behind unless more moves (at least 1 while it has not).
    qint64 msLeft(qint64 movedBytes) const;
    // Since start().
    qint64 elapsedMs() const;

    // The grace of the holding running now.
    qint64 graceMs() const { return graceMs_; }
    qint64 minBytesPerSec() const { return minBytesPerSec_; }

private:
    const qint64 defaultGraceMs_;
    const qint64 minBytesPerSec_;
    qint64 graceMs_;
    bool running_ = false;
    qint64 startedMs_ = 0;
};

} // namespace tarvex::http
