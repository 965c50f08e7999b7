#pragma once
// The two sources of "now" for the server. The wall clock (nowMs) tells dates: what is stored,
// shown, signed and compared with a station's time. The monotonic clock (monotonicMs) measures how
// long something took: paces, stalls, waits and report intervals, which a step of the system's
// time (an operator setting it, NTP correcting it) must never move.
// Tests set and advance each instead of sleeping, apart from the other, so that a test can step
// one under a running pace; production reads the system's clocks. Reads and writes are atomic,
// so pool threads may read them while a test moves them.
#include <QDateTime>
#include <QtGlobal>

namespace tarvex {

class Clock {
public:
    // Milliseconds since the Unix epoch (UTC).
    static qint64 nowMs();
    static qint64 nowSecs() { return nowMs() / 1000; }
    static QDateTime now() { return QDateTime::fromMSecsSinceEpoch(nowMs()); }
    static QDateTime nowUtc() { return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC); }

    // Milliseconds since an arbitrary start, never going back nor jumping with the date.
    static qint64 monotonicMs();

    // Test hooks: freeze the wall clock at a moment, move it, or give it back to the system.
    static void setFixedMs(qint64 msSinceEpoch);
    static void advanceMs(qint64 ms);
    static void useSystemClock();
    static bool isFixed();

    // The same for the monotonic clock.
    static void setMonotonicMs(qint64 ms);
    static void advanceMonotonicMs(qint64 ms);
    static void useSystemMonotonicClock();
    static bool isMonotonicFixed();
};

// Freezes the wall clock for the life of a test scope and restores the system clock after.
class FixedClockScope {
public:
    explicit FixedClockScope(qint64 msSinceEpoch) { Clock::setFixedMs(msSinceEpoch); }
    ~FixedClockScope() { Clock::useSystemClock(); }
    FixedClockScope(const FixedClockScope&) = delete;
    FixedClockScope& operator=(const FixedClockScope&) = delete;
};

// Freezes the monotonic clock for the life of a test scope (at the system's monotonic time when none
// is given) and restores it after.
class FixedMonotonicScope {
public:
    FixedMonotonicScope() { Clock::setMonotonicMs(Clock::monotonicMs()); }
    explicit FixedMonotonicScope(qint64 ms) { Clock::setMonotonicMs(ms); }
    ~FixedMonotonicScope() { Clock::useSystemMonotonicClock(); }
    FixedMonotonicScope(const FixedMonotonicScope&) = delete;
    FixedMonotonicScope& operator=(const FixedMonotonicScope&) = delete;
};

} // namespace tarvex
