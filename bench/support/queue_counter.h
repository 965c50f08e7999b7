#pragma once
// Consumes, on a broker connection and thread of its own, from a set of queues (prefetch 200,
// each message acknowledged alone, as the server's own consumers do) until `expected`
// messages that `counts` accepts have arrived or none has come for 30 s. `counts` runs on the
// counter's thread. Connected and consuming once the constructor returns.
#include <QList>
#include <chrono>
#include <functional>
#include <thread>

#include "bench_amqp.h"

class QueueCounter {
public:
    using Clock = std::chrono::steady_clock;

    QueueCounter(const QUrl& url, QList<QByteArray> queues, int expected,
                 std::function<bool(const BenchMessage&)> counts = [](const BenchMessage&) { return true; });
    ~QueueCounter();
    QueueCounter(const QueueCounter&) = delete;
    QueueCounter& operator=(const QueueCounter&) = delete;

    // Waits for the end; how many arrived and the seconds from `from` to the last of them.
    std::pair<int, double> finish(Clock::time_point from);

    static constexpr int kPrefetch = 200;

private:
    std::thread thread_;
    int received_ = 0;
    Clock::time_point last_ = Clock::now();
};
