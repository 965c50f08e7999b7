#include "fair_pool.h"

#include <QThreadPool>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pool_start.h"

namespace tarvex {

namespace {

qint64 monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

fair_pool::fair_pool(QThreadPool* threads, int client_threads, clock now)
    : threads_(threads), now_(now ? std::move(now) : clock(monotonic_ms)), client_threads_(std::max(1, client_threads))
{
}

fair_pool::~fair_pool()
{
    std::vector<std::unique_ptr<fair_work>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped = queue_.take_all_waiting();
    }
    for (std::unique_ptr<fair_work>& work : dropped)
        work->expire();
    dropped.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.running_total() == 0; });
}

fair_pool& fair_pool::process()
{
    // Never destroyed: pool threads may still end their work while the process exits.
    static fair_pool* const pool = new fair_pool(QThreadPool::globalInstance());
    return *pool;
}

void fair_pool::setClientThreads(int n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    client_threads_ = std::max(1, n);
    startDue(lock);
}

int fair_pool::clientThreads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client_threads_;
}

void fair_pool::setClientWaiting(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    client_waiting_ = std::max(1, n);
}

void fair_pool::check_room(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.waiting(client) >= client_waiting_)
        throw client_line_full("Too many commands waiting: " + std::to_string(client_waiting_) +
                               " of this client's commands wait for the command pool already; "
                               "send more once they are answered");
}

pool_share fair_pool::share(const QString& client, int timeout_ms)
{
    check_room(client);
    pool_share s;
    s.pool = this;
    s.client = client;
    if (timeout_ms > 0)
        s.deadline_ms = nowMs() + timeout_ms;
    return s;
}

void fair_pool::submit(const QString& client, qint64 deadline_ms, std::unique_ptr<fair_work> work)
{
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push(client, deadline_ms, std::move(work));
    startDue(lock);
}

int fair_pool::waiting(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.waiting(client);
}

int fair_pool::running(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.running(client);
}

void fair_pool::startDue(std::unique_lock<std::mutex>& lock)
{
    std::vector<queue::taken> due;
    const qint64 now = now_();
    const int capacity = std::max(1, threads_->maxThreadCount());
    while (std::optional<queue::taken> next = queue_.take(now, capacity, client_threads_))
        due.push_back(std::move(*next));
    lock.unlock();
    // Outside the lock: an expired piece settles its promise, and starting one takes the
    // thread pool's own lock.
    for (queue::taken& t : due) {
        if (t.expired) {
            t.item->expire();
            t.item.reset();
            continue;
        }
        start_on_pool(threads_, [this, client = std::move(t.client), work = std::move(t.item)]() mutable {
            work->run();
            work.reset(); // what the work held goes before the next of this client starts
            finished(client);
        });
    }
}

void fair_pool::finished(const QString& client)
{
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.finished(client);
    if (queue_.running_total() == 0)
        idle_.notify_all();
    startDue(lock);
}

} // namespace tarvex
