/*
 * Each clock is one atomic holding either a frozen time or the sentinel, so a single value carries
 * both mode and time. Setting stores a time, going back to the system stores the sentinel, and
 * both advancing calls share one helper.
 */
#include "clock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace tarvex {
namespace {
// A clock reads the system's while it holds the sentinel.
constexpr qint64 kSystem = std::numeric_limits<qint64>::min();
std::atomic<qint64> fixedMs{kSystem};
std::atomic<qint64> fixedMonotonicMs{kSystem};

qint64 systemMonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void advance(std::atomic<qint64>& fixed, qint64 ms, qint64 (*system)())
{
    qint64 current = fixed.load();
    // A clock still on the system's time is frozen by the move: 500 ms from 10000 leaves it at
    // 10500.
    if (current == kSystem)
        current = system();
    fixed.store(current + ms);
}
}

qint64 Clock::nowMs()
{
    // Loaded once into a local: a second load could meet a switch back to the system and return
    // the sentinel as a time.
    const qint64 fixed = fixedMs.load(std::memory_order_relaxed);
    return fixed == kSystem ? QDateTime::currentMSecsSinceEpoch() : fixed;
}

qint64 Clock::monotonicMs()
{
    const qint64 fixed = fixedMonotonicMs.load(std::memory_order_relaxed);
    return fixed == kSystem ? systemMonotonicMs() : fixed;
}

void Clock::setFixedMs(qint64 msSinceEpoch) { fixedMs.store(msSinceEpoch); }

void Clock::advanceMs(qint64 ms) { advance(fixedMs, ms, [] { return QDateTime::currentMSecsSinceEpoch(); }); }

void Clock::useSystemClock() { fixedMs.store(kSystem); }

bool Clock::isFixed() { return fixedMs.load() != kSystem; }

void Clock::setMonotonicMs(qint64 ms) { fixedMonotonicMs.store(ms); }

void Clock::advanceMonotonicMs(qint64 ms) { advance(fixedMonotonicMs, ms, systemMonotonicMs); }

void Clock::useSystemMonotonicClock() { fixedMonotonicMs.store(kSystem); }

bool Clock::isMonotonicFixed() { return fixedMonotonicMs.load() != kSystem; }

} // namespace tarvex
