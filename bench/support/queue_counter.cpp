/*
 * Counts accepted messages on a background thread with its own connection and notes when the last
 * one came. The constructor returns once the thread is subscribed, and finish() joins it and gives
 * the result.
 */
#include "queue_counter.h"

#include <future>

namespace {
// The wait starts afresh with each delivery, including those that counts rejects.
constexpr int kIdleMs = 30000;
}

QueueCounter::QueueCounter(const QUrl& url, QList<QByteArray> queues, int expected,
                           std::function<bool(const BenchMessage&)> counts)
{
    std::promise<void> ready;
    std::future<void> consuming = ready.get_future();
    // The thread works on copies of the arguments but writes received_ and last_ in this object,
    // so the object must stay until the thread ends; the destructor joins for that reason.
    thread_ = std::thread([=, ready = std::move(ready)]() mutable {
        BenchAmqp amqp(url);
        amqp.consume(queues, kPrefetch);
        ready.set_value();
        while (received_ < expected) {
            const auto m = amqp.nextAcked(kIdleMs);
            if (!m)
                break;
            if (counts(*m)) {
                ++received_;
                last_ = Clock::now();
            }
        }
    });
    consuming.wait();
}

QueueCounter::~QueueCounter()
{
    if (thread_.joinable())
        thread_.join();
}

std::pair<int, double> QueueCounter::finish(Clock::time_point from)
{
    // Joining first lets the two fields be read without a lock. Call this once, as a second join
    // would throw. If nothing was counted, last_ is still the construction time.
    thread_.join();
    return {received_, std::chrono::duration<double>(last_ - from).count()};
}
