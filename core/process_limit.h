#pragma once
// A byte limit that holds for the whole process: set once from the settings at start-up, read
// from any thread. A value below 1 keeps its default, so a missing or broken setting never
// lifts the limit.
#include <QtGlobal>
#include <atomic>

namespace tarvex {

class process_limit {
public:
    constexpr explicit process_limit(qint64 fallback) : value_(fallback), fallback_(fallback) {}

    qint64 get() const { return value_.load(std::memory_order_relaxed); }
    void set(qint64 bytes) { value_.store(bytes > 0 ? bytes : fallback_, std::memory_order_relaxed); }

private:
    std::atomic<qint64> value_;
    const qint64 fallback_;
};

} // namespace tarvex
