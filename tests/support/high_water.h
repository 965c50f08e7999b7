#pragma once
// How many are inside at once, and the most there ever were: for tests that hold work at a
// gate and check how much of it ran side by side. Any thread.
#include <atomic>

namespace testenv {

struct HighWater {
    std::atomic<int> now{0};
    std::atomic<int> highest{0};

    void enter()
    {
        const int n = ++now;
        int seen = highest.load();
        while (n > seen && !highest.compare_exchange_weak(seen, n)) {
        }
    }
    void leave() { --now; }
};

} // namespace testenv
