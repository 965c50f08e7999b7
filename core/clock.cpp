#include "clock.h"

#include <atomic>
#include <limits>

namespace tarvex {
namespace {
// The system clock is in use while this holds the sentinel.
constexpr qint64 kSystem = std::numeric_limits<qint64>::min();
std::atomic<qint64> fixedMs{kSystem};
}

qint64 Clock::nowMs()
{
    const qint64 fixed = fixedMs.load(std::memory_order_relaxed);
    return fixed == kSystem ? QDateTime::currentMSecsSinceEpoch() : fixed;
}

void Clock::setFixedMs(qint64 msSinceEpoch) { fixedMs.store(msSinceEpoch); }

void Clock::advanceMs(qint64 ms)
{
    qint64 current = fixedMs.load();
    if (current == kSystem)
        current = QDateTime::currentMSecsSinceEpoch();
    fixedMs.store(current + ms);
}

void Clock::useSystemClock() { fixedMs.store(kSystem); }

bool Clock::isFixed() { return fixedMs.load() != kSystem; }

} // namespace tarvex
