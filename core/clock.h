#pragma once
// The one source of "now" for the engine and the storage manager.
// Tests set and advance it instead of sleeping; production reads the system clock.
// Reads and writes are atomic, so pool threads may read it while a test moves it.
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

    // Test hooks: freeze the clock at a moment, move it, or give it back to the system.
    static void setFixedMs(qint64 msSinceEpoch);
    static void advanceMs(qint64 ms);
    static void useSystemClock();
    static bool isFixed();
};

// Freezes the clock for the life of a test scope and restores the system clock after.
class FixedClockScope {
public:
    explicit FixedClockScope(qint64 msSinceEpoch) { Clock::setFixedMs(msSinceEpoch); }
    ~FixedClockScope() { Clock::useSystemClock(); }
    FixedClockScope(const FixedClockScope&) = delete;
    FixedClockScope& operator=(const FixedClockScope&) = delete;
};

} // namespace tarvex
