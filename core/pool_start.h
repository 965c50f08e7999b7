#pragma once
// Starts a job on a thread pool, the pool owning it: the job runs once on a pool thread and
// what it captured goes right after, on that thread. The pool's own queue is guarded by Qt's
// internal lock, which thread checkers do not see, so the job also crosses through a standard
// atomic flag: without it everything the job holds would look unordered between the threads.
#include <QRunnable>
#include <QThreadPool>
#include <atomic>
#include <utility>

namespace tarvex {

namespace pool_start_detail {

template <class Job>
class pool_task : public QRunnable {
public:
    explicit pool_task(Job job) : job_(std::move(job)) { setAutoDelete(true); }
    // Last step on the starting thread, right before the pool gets the task.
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

} // namespace pool_start_detail

template <class Job>
void start_on_pool(QThreadPool* pool, Job job)
{
    auto* task = new pool_start_detail::pool_task<Job>(std::move(job)); // the pool deletes it
    task->hand_over();
    pool->start(task);
}

} // namespace tarvex
