#include "fair_pool.h"

#include <QAbstractEventDispatcher>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"
#include "pool_start.h"
#include "promise.h"

namespace tarvex {

namespace {

qint64 monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

fair_pool::fair_pool(QThreadPool* threads, int client_threads, clock now)
    : threads_(threads), spare_(std::make_unique<QThreadPool>()), now_(now ? std::move(now) : clock(monotonic_ms)),
      client_threads_(std::max(1, client_threads)), token_(std::make_shared<pool_token>())
{
    token_->pool = this;
    spare_->setMaxThreadCount(kSpareMost);
}

fair_pool::~fair_pool()
{
    {
        std::lock_guard<std::mutex> gone(token_->mutex); // a refusal line being flushed ends first
        token_->pool = nullptr;
    }
    std::vector<std::unique_ptr<fair_work>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped = queue_.take_all_waiting();
    }
    for (std::unique_ptr<fair_work>& work : dropped)
        work->drop(std::make_exception_ptr(promise_timeout_error()));
    dropped.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.running_total() == 0; });
    lock.unlock();
    spare_->waitForDone(); // the last steps of its thread after the count reached nothing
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

int fair_pool::clientWaiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client_waiting_;
}

void fair_pool::setWaitingTotal(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_total_ = std::max(1, n);
}

void fair_pool::setWaitingTotalBytes(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_total_bytes_ = std::max<qint64>(1, bytes);
}

pool_share fair_pool::share(const QString& client, int timeout_ms, qint64 bytes)
{
    pool_share s;
    s.pool = this;
    s.client = client;
    s.bytes = bytes;
    if (timeout_ms > 0)
        s.deadline_ms = nowMs() + timeout_ms;
    return s;
}

void fair_pool::submit(const pool_share& share, std::unique_ptr<fair_work> work)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<refused> dropped;
    if (queue_.waiting(share.client) >= client_waiting_) {
        dropped.push_back({std::move(work), lineFull(), false});
    } else {
        const qint64 size = std::max<qint64>(0, share.bytes) + kCommandOverheadBytes;
        if (admit(share, size, dropped))
            queue_.push(share.client, share.deadline_ms, size, std::move(work));
        else
            dropped.push_back({std::move(work), allFull(), true});
    }
    startDue(lock, std::move(dropped));
}

quint64 fair_pool::hold(const pool_share& share, std::unique_ptr<fair_work> work)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<refused> dropped;
    const qint64 size = std::max<qint64>(0, share.bytes) + kCommandOverheadBytes;
    quint64 ticket = 0;
    if (admit(share, size, dropped))
        ticket = queue_.hold(share.client, size, std::move(work));
    else
        dropped.push_back({std::move(work), allFull(), true});
    startDue(lock, std::move(dropped));
    return ticket;
}

bool fair_pool::release(const QString& client, quint64 ticket)
{
    std::optional<std::unique_ptr<fair_work>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held = queue_.release(client, ticket);
    }
    return held.has_value(); // what it holds goes here, outside the lock
}

bool fair_pool::admit(const pool_share& share, qint64 size, std::vector<refused>& dropped)
{
    bool let_in = true;
    for (std::unique_ptr<fair_work>& other : makeRoom(share.client, size, &let_in))
        dropped.push_back({std::move(other), allFull(), true});
    return let_in;
}

// The waiting commands as the rule sees them: nothing waiting, a piece gets in whatever its size;
// of clients holding as much as the one the rule names, the one whose newest came last gives
// way, by its newest piece.
class fair_pool::waiting_commands : public client_shares::holdings {
public:
    waiting_commands(queue& q, std::vector<std::unique_ptr<fair_work>>& out) : queue_(q), out_(out) {}

    bool fits(const client_shares& shares, qint64 amount, const client_shares::limits& l) const override
    {
        return queue_.waiting_total() == 0 || client_shares::holdings::fits(shares, amount, l);
    }
    bool give_way(const QString&, bool) override
    {
        std::optional<queue::taken> newest = queue_.take_from_fullest();
        if (!newest)
            return false;
        out_.push_back(std::move(newest->item));
        return true;
    }

private:
    queue& queue_;
    std::vector<std::unique_ptr<fair_work>>& out_;
};

std::vector<std::unique_ptr<fair_work>> fair_pool::makeRoom(const QString& client, qint64 size, bool* let_in)
{
    std::vector<std::unique_ptr<fair_work>> out;
    waiting_commands waiting(queue_, out);
    // The room depends on how many pieces wait, which giving way changes.
    const client_shares::verdict v = client_shares::settle(
        [&] { return queue_.waiting_shares().ask(client, size, roomFor(queue_.waiting_total() + 1), &waiting); },
        [&](const client_shares::decision& d) { return waiting.give_way(d.give_way, d.slow); });
    *let_in = v == client_shares::verdict::granted;
    return out;
}

client_shares::limits fair_pool::roomFor(int pieces) const
{
    // No share of its own binds a client here (its line has its own limit); at the ceiling of
    // pieces the room is full whatever the bytes.
    const qint64 ceiling = pieces > waiting_total_ ? queue_.waiting_bytes_total() : waiting_total_bytes_;
    return {ceiling, std::numeric_limits<qint64>::max()};
}

std::exception_ptr fair_pool::lineFull() const
{
    return std::make_exception_ptr(no_room_to_wait(
        "Too many commands waiting: " + std::to_string(client_waiting_) +
        " of this client's commands wait for the command pool already; send more once they are answered"));
}

std::exception_ptr fair_pool::allFull() const
{
    return std::make_exception_ptr(no_room_to_wait(
        "Too many commands waiting: the commands of all clients that wait for the command pool are at their "
        "ceiling, and this client's hold the most of them; send more once they are answered"));
}

bool fair_pool::waitForDone(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto none_running = [this] { return queue_.running_total() == 0; };
    if (ms < 0)
        idle_.wait(lock, none_running);
    else if (!idle_.wait_for(lock, std::chrono::milliseconds(ms), none_running))
        return false;
    lock.unlock();
    // The threads' last steps after the count reached nothing.
    return spare_->waitForDone(ms) && threads_->waitForDone(ms);
}

int fair_pool::waiting(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.waiting(client);
}

int fair_pool::held(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.held(client);
}

int fair_pool::running(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.running(client);
}

int fair_pool::waitingTotal() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.waiting_total();
}

qint64 fair_pool::waitingTotalBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.waiting_bytes_total();
}

void fair_pool::startDue(std::unique_lock<std::mutex>& lock, std::vector<refused> dropped)
{
    std::vector<queue::taken> due;
    const qint64 now = now_();
    const queue::limits l = limits();
    while (std::optional<queue::taken> next = queue_.take(now, l))
        due.push_back(std::move(*next));
    startWhenSpareOpens(now, l);
    qint64 reported = 0; // ceiling refusals the log line due now tells of
    for (const refused& r : dropped)
        if (r.at_ceiling)
            reported = std::max(reported, ceiling_refusals_.count(now));
    flushRefusalsWhenDue(now);
    const int ceiling = waiting_total_;
    const qint64 ceiling_bytes = waiting_total_bytes_;
    lock.unlock();
    // Outside the lock: a dropped piece settles its promise, and starting one takes the
    // thread pool's own lock.
    for (refused& r : dropped) {
        r.work->drop(r.why);
        r.work.reset();
    }
    if (reported > 0)
        reportRefusals(reported, ceiling, ceiling_bytes);
    for (queue::taken& t : due) {
        if (t.expired) {
            t.item->drop(std::make_exception_ptr(promise_timeout_error()));
            t.item.reset();
            continue;
        }
        QThreadPool* on = t.spare ? spare_.get() : threads_;
        start_on_pool(on, [this, piece = std::move(t)]() mutable {
            piece.item->run();
            piece.item.reset(); // what the work held goes before the next of this client starts
            finished(piece);
        });
    }
}

void fair_pool::reportRefusals(qint64 count, int ceiling, qint64 ceiling_bytes) const
{
    log_operator(_logger(), WARNING) << "Command pool: a command refused, the commands of all clients waiting at their "
                                        "ceiling ("
                                     << ceiling << " commands or " << ceiling_bytes << " bytes)"
                                     << ceiling_refusals_.tail(count, QStringLiteral("refused"));
}

// Refusals folded after the last line are told once its interval ends, by a timer on the event
// loop of the thread that refused them (the APIs' threads; a thread without one leaves them to
// the next line). Under the lock.
void fair_pool::flushRefusalsWhenDue(qint64 now)
{
    const qint64 left = ceiling_refusals_.msUntilFlush(now);
    if (left < 0 || refusal_flush_pending_ || !QAbstractEventDispatcher::instance())
        return;
    refusal_flush_pending_ = true;
    later(left, &fair_pool::flushRefusals);
}

void fair_pool::later(qint64 ms, void (fair_pool::*step)())
{
    QTimer::singleShot(int(std::min<qint64>(ms, std::numeric_limits<int>::max())),
                       [token = std::weak_ptr<pool_token>(token_), step] {
                           const std::shared_ptr<pool_token> t = token.lock();
                           if (!t)
                               return;
                           std::lock_guard<std::mutex> alive(t->mutex);
                           if (t->pool)
                               (t->pool->*step)();
                       });
}

fair_pool::queue::limits fair_pool::limits() const
{
    return {std::max(1, threads_->maxThreadCount()), client_threads_, kSpareThreads, kSpareMost, kSpareLongMs};
}

// Work submitted on a thread without an event loop is looked at again at the next submit or
// end of work instead.
void fair_pool::startWhenSpareOpens(qint64 now, const queue::limits& l)
{
    if (spare_look_pending_ || queue_.waiting_total() == 0 || !QAbstractEventDispatcher::instance())
        return;
    const qint64 in = queue_.spare_opens_in(now, l);
    if (in < 0)
        return;
    spare_look_pending_ = true;
    later(in, &fair_pool::startDueLater);
}

void fair_pool::startDueLater()
{
    std::unique_lock<std::mutex> lock(mutex_);
    spare_look_pending_ = false;
    startDue(lock);
}

void fair_pool::flushRefusals()
{
    std::unique_lock<std::mutex> lock(mutex_);
    refusal_flush_pending_ = false;
    const qint64 now = now_();
    const qint64 folded = ceiling_refusals_.flush(now);
    flushRefusalsWhenDue(now);
    const int ceiling = waiting_total_;
    const qint64 ceiling_bytes = waiting_total_bytes_;
    lock.unlock();
    if (folded > 0)
        reportRefusals(folded, ceiling, ceiling_bytes);
}

void fair_pool::finished(const queue::taken& piece)
{
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.finished(piece.client, piece.spare, piece.taken_ms, now_());
    if (queue_.running_total() == 0)
        idle_.notify_all();
    startDue(lock);
}

} // namespace tarvex
