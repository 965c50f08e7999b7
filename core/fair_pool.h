#pragma once
// The command pool shared fairly between the APIs' clients. Work is queued per client and
// taken round-robin (fair_queue.h); at most clientThreads() pieces of one client's work run at
// once, and no more of all than the thread pool underneath has threads, so work waits here,
// in its client's line, rather than in the thread pool's own first-come queue. The threads
// are the thread pool's (the process-wide one, capped at start-up): the cap stays where it is.
// Work whose deadline (its request's time-out) passed before its turn is dropped unrun. A
// client's line holds at most clientWaiting() pieces: a request over it is refused when it
// asks for its share, before anything of it is queued, or when its work moves to that line.
//
// Guarantees: every piece of work submitted runs once or is expired once, never both; work
// goes to the thread pool only from here, under one standard mutex (which the thread
// checker sees), and each piece reaches its pool thread through a hand-over the checker sees
// as well. A client's line always has running work ahead of it, whose end starts the next,
// so work never waits with no thread on its way.
#include <QString>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "exceptions.h"
#include "fair_queue.h"

class QThreadPool;

namespace tarvex {

// One piece of a client's work.
class fair_work {
public:
    virtual ~fair_work() = default;
    // On a pool thread, when its turn came. Throws nothing.
    virtual void run() = 0;
    // Instead of run(), on the thread that found its deadline passed. Throws nothing.
    virtual void expire() = 0;
};

class fair_pool;

// A request refused because its client's line at the pool is full; nothing of it was queued.
class client_line_full : public MessageException {
public:
    using MessageException::MessageException;
};

// Whose share of the pool a piece of work is charged to, and until when it is worth starting.
struct pool_share {
    static constexpr qint64 kNoDeadline = std::numeric_limits<qint64>::max();

    fair_pool* pool = nullptr; // none: the work is no client's and goes to the process-wide pool as it comes
    QString client;            // fair_clients.h
    qint64 deadline_ms = kNoDeadline; // on the pool's clock
    // The client was named by the first api key the request gave, before any check: once the
    // request's known keys are found, its work is charged to the first of them instead.
    bool named_by_api_key = false;

    // The same request's share under another client's name.
    pool_share charged_to(QString other) const
    {
        pool_share s = *this;
        s.client = std::move(other);
        return s;
    }
};

class fair_pool {
public:
    static constexpr int kDefaultClientThreads = 2; // half of the process-wide pool's four
    // Far more than a client of normal pace has waiting; a burst over it is refused at once
    // rather than held for up to its time-out.
    static constexpr int kDefaultClientWaiting = 1000;
    using clock = std::function<qint64()>;          // milliseconds, never going back

    // `now`: the clock the deadlines are read on; a monotonic one when empty.
    explicit fair_pool(QThreadPool* threads, int client_threads = kDefaultClientThreads, clock now = clock());
    // Drops (expires) what still waits and waits for what runs.
    ~fair_pool();
    fair_pool(const fair_pool&) = delete;
    fair_pool& operator=(const fair_pool&) = delete;

    // Over QThreadPool::globalInstance(); lives as long as the process.
    static fair_pool& process();

    // At most this many pieces of one client's work at once (at least 1); set at start-up.
    void setClientThreads(int n);
    int clientThreads() const;
    // At most this many pieces of one client's work waiting (at least 1); set at start-up.
    void setClientWaiting(int n);

    qint64 nowMs() const { return now_(); }
    // `client`'s share for a request whose time-out of `timeout_ms` starts now (none when 0 or
    // less). Throws client_line_full when the client's line is full.
    pool_share share(const QString& client, int timeout_ms);
    // Throws client_line_full when `client`'s line is full: for work that a request's share
    // moves to another client's line once its checks found whose it is.
    void check_room(const QString& client) const;

    // Queues `work` as `client`'s; it runs when its turn comes, or is expired then when
    // `deadline_ms` has passed. Any thread.
    void submit(const QString& client, qint64 deadline_ms, std::unique_ptr<fair_work> work);

    // What the pool holds of `client` now: pieces waiting, pieces running.
    int waiting(const QString& client) const;
    int running(const QString& client) const;

private:
    using queue = fair_queue<std::unique_ptr<fair_work>>;

    // Takes every piece that may start now (under the lock); starts and expires them after it.
    void startDue(std::unique_lock<std::mutex>& lock);
    void finished(const QString& client);

    QThreadPool* threads_;
    clock now_;
    mutable std::mutex mutex_;
    std::condition_variable idle_; // the destructor waits on it for the running work
    queue queue_;
    int client_threads_;
    int client_waiting_ = kDefaultClientWaiting;
};

} // namespace tarvex
