#pragma once
// Work on a thread pool with its result as a promise: run_on_pool(f) queues f on the pool
// (the process-wide pool unless another is given) and returns at once; the pool thread
// settles the promise with f's result or with what f threw, and the continuations run on
// the threads that attached them. The task owns f (and what f captured) until f has
// returned, then lets it go on the pool thread.
#include <QRunnable>
#include <QThreadPool>
#include <atomic>
#include <type_traits>
#include <utility>

#include "promise.h"

namespace tarvex {

namespace promise_detail {

// A pool task whose work also crosses to the pool thread through a standard atomic flag:
// the pool's own queue is guarded by Qt's internal lock, which thread checkers do not see,
// so without it everything the work holds would look unordered between the two threads.
template <class Job>
class pool_task : public QRunnable {
public:
    explicit pool_task(Job job) : job_(std::move(job)) { setAutoDelete(true); }
    // Last step on the queuing thread, right before the pool gets the task.
    void hand_over() { handed_over_.store(true, std::memory_order_release); }
    void run() override
    {
        (void)handed_over_.load(std::memory_order_acquire);
        job_();
    }

private:
    Job job_;
    std::atomic<bool> handed_over_{false};
};

} // namespace promise_detail

template <class F>
auto run_on_pool(F f, QThreadPool* pool = QThreadPool::globalInstance())
    -> Promise<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    Resolver<R> done;
    auto job = [done, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void<R>::value) {
                f();
                done.resolve();
            } else {
                done.resolve(f());
            }
        } catch (...) {
            done.reject(std::current_exception());
        }
    };
    auto* task = new promise_detail::pool_task<decltype(job)>(std::move(job)); // the pool deletes it
    Promise<R> result = done.promise();
    task->hand_over();
    pool->start(task);
    return result;
}

} // namespace tarvex
