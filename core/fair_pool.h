#pragma once
// The command pool shared fairly between the APIs' clients (who a client is: fair_clients.h).
// Work is queued per client and taken in turns (fair_queue.h), and no more of all runs at once
// than the thread pool underneath has threads, so work waits here, in its client's line,
// rather than in the thread pool's own first-come queue. The threads are the thread pool's (the
// process-wide one, capped at start-up), and the cap stays where it is; besides them this pool
// has a spare thread, for a light client running nothing while the others hold them all (below).
//
// Shares and ceilings:
// - threads: while another client has work waiting, at most clientThreads() pieces of one
//   client's work run at once; a client alone may use every thread. Whenever every thread is
//   taken, be it by one client alone or by several each within its share, a piece of a light
//   client running nothing (little thread time lately, at most its share waiting: fair_queue.h)
//   starts at once on a spare thread of this pool's own (kSpareThreads), one piece at a time,
//   rather than wait for a thread to free, which may take a whole list of seconds; a heavy
//   client between its turns waits for a thread, so its long work never holds the spare. While
//   long work holds the spare (each piece on it has run kSpareLongMs) one more spare thread
//   opens for the next newcomer, up to kSpareMost. A thread freed goes first to a client
//   running nothing, then to one running only on a spare thread, so that the spare thread is
//   free again for the next newcomer;
// - waiting, per client: at most clientWaiting() pieces;
// - waiting, all clients together: at most waitingTotal() pieces and waitingTotalBytes() bytes
//   (each piece counts its request's bytes and kCommandOverheadBytes). A piece over them makes
//   room by refusing the newest waiting piece of the client that holds the most waiting bytes,
//   as long as that client holds more than the newcomer's would after it came in; otherwise
//   the newcomer is refused (the rule of client_shares.h, over the waiting bytes). So a flood
//   of requests under fresh names fills the room once and is then refused one by one, while a
//   client of smaller requests still gets in.
// - held pieces: work waiting outside the pool for a turn of its own (a client's write behind
//   the one ahead of it, client_write_line.h) is held here meanwhile: it counts in the waiting
//   room of all clients like any waiting piece and gives way by the same rule, but the pool
//   never starts it; its owner releases it when its turn comes, and then submits what it runs.
// A refused piece never runs: it is dropped with no_room_to_wait at once, on the thread that
// submitted it or found it in the way. Work whose deadline (its request's time-out) passed
// before its turn is dropped unrun with promise_timeout_error.
//
// Guarantees: every piece of work submitted runs once or is dropped once, never both; a client
// alone uses every thread; a spare thread takes one piece at a time, of a light client running
// nothing, and at most kSpareMost run; work goes to the thread pool only from here, under one
// standard mutex (which the thread checker sees), and each piece reaches its pool thread
// through a hand-over the checker sees as well.
// A client's line always has running work ahead of it, whose end starts the next, so work
// never waits with no thread on its way.
#include <QString>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "client_shares.h"
#include "exceptions.h"
#include "fair_queue.h"
#include "rate_limited_report.h"

class QThreadPool;

namespace tarvex {

// A request refused because the pool has no room for it to wait: its client's line is full,
// or all clients' waiting commands are at their ceiling and its client holds the most of them.
class no_room_to_wait : public MessageException {
public:
    using MessageException::MessageException;
};

// One piece of a client's work.
class fair_work {
public:
    virtual ~fair_work() = default;
    // On a pool thread, when its turn came. Throws nothing.
    virtual void run() = 0;
    // Instead of run(), for `why` (promise_timeout_error or no_room_to_wait). Throws nothing.
    virtual void drop(std::exception_ptr why) = 0;
};

class fair_pool;

// Whose share of the pool a piece of work is charged to, until when it is worth starting, and
// what waiting costs.
struct pool_share {
    static constexpr qint64 kNoDeadline = std::numeric_limits<qint64>::max();

    fair_pool* pool = nullptr; // none: the work is no client's and goes to the process-wide pool as it comes
    QString client;            // fair_clients.h
    QString shown = QString(); // how a log line names the client (never by its key)
    qint64 deadline_ms = kNoDeadline; // on the pool's clock
    qint64 bytes = 0;                 // the request's own bytes, as received

    // The same request's share under another client's name.
    pool_share charged_to(QString other, QString other_shown = QString()) const
    {
        pool_share s = *this;
        s.client = std::move(other);
        if (!other_shown.isEmpty())
            s.shown = std::move(other_shown);
        return s;
    }
};

class fair_pool {
public:
    static constexpr int kDefaultClientThreads = 2; // half of the process-wide pool's four
    // Far more than a client of normal pace has waiting; a burst over it is refused at once
    // rather than held for up to its time-out.
    static constexpr int kDefaultClientWaiting = 1000;
    // All clients together: far more than a server of many clients has waiting, and few enough
    // that a client that finds them all ahead of it is still served within a second when they
    // are quick to refuse (a request naming an unknown key).
    static constexpr int kDefaultWaitingTotal = 10000;
    // The largest request either API takes (64 MiB) fits alone.
    static constexpr qint64 kDefaultWaitingTotalBytes = qint64(64) << 20;
    // What a waiting piece holds besides its request's bytes (its task, promise and reply
    // envelope), counted against the bytes so that many small requests weigh as well.
    static constexpr qint64 kCommandOverheadBytes = 1024;
    // Threads besides the thread pool's, for light clients running nothing while every one is
    // taken; one more opens whenever each of them has run one piece kSpareLongMs, up to
    // kSpareMost, so that a newcomer waits at most about that long behind long work.
    static constexpr int kSpareThreads = 1;
    static constexpr int kSpareMost = 4;
    static constexpr qint64 kSpareLongMs = 250;
    // Refusals for the ceiling of all clients: one Warning at most this often, and those folded
    // after one told when its interval ends.
    static constexpr qint64 kRefusalReportMs = 10000;
    using clock = std::function<qint64()>; // milliseconds, never going back

    // `now`: the clock the deadlines are read on; a monotonic one when empty.
    explicit fair_pool(QThreadPool* threads, int client_threads = kDefaultClientThreads, clock now = clock());
    // Drops what still waits and waits for what runs.
    ~fair_pool();
    fair_pool(const fair_pool&) = delete;
    fair_pool& operator=(const fair_pool&) = delete;

    // Over QThreadPool::globalInstance(); lives as long as the process.
    static fair_pool& process();

    // The shares and ceilings (each at least 1), set at start-up.
    void setClientThreads(int n);
    int clientThreads() const;
    void setClientWaiting(int n);
    int clientWaiting() const;
    void setWaitingTotal(int n);
    void setWaitingTotalBytes(qint64 bytes);

    qint64 nowMs() const { return now_(); }
    // `client`'s share for a request of `bytes` whose time-out of `timeout_ms` starts now (none
    // when 0 or less).
    pool_share share(const QString& client, int timeout_ms, qint64 bytes = 0);

    // Queues `work` under `share`; it runs when its turn comes, or is dropped then when the
    // share's deadline has passed, or at once when there is no room for it (see above). Any
    // thread.
    void submit(const pool_share& share, std::unique_ptr<fair_work> work);

    // Holds `work` under `share` as waiting (see above) and returns its ticket for release(); 0
    // when there is no room for it: then `work` is dropped with no_room_to_wait at once. A held
    // piece that gives way is dropped with no_room_to_wait, its run() never called. Any thread.
    quint64 hold(const pool_share& share, std::unique_ptr<fair_work> work);
    // Takes the held piece of `ticket` out of the waiting room: true when it was still held,
    // false when it gave way (its drop() is called, or about to be). Any thread.
    bool release(const QString& client, quint64 ticket);

    // Waits up to `ms` (for ever when negative) until no work runs: none of this pool's, on
    // the thread pool or the spare thread, and nothing else on the thread pool. True if so.
    bool waitForDone(int ms = -1);

    // What the pool holds now: of `client`, pieces waiting to run, held and running; of all,
    // pieces (held ones with them) and bytes waiting.
    int waiting(const QString& client) const;
    int held(const QString& client) const;
    int running(const QString& client) const;
    int waitingTotal() const;
    qint64 waitingTotalBytes() const;

private:
    using queue = fair_queue<std::unique_ptr<fair_work>>;
    struct refused {
        std::unique_ptr<fair_work> work;
        std::exception_ptr why;
        bool at_ceiling; // of all clients, not of its own line
    };

    class waiting_commands;
    // Makes room for a piece of `size` bytes of `client` (under the lock): returns the waiting
    // pieces it took out to be refused, and sets `let_in` false when the piece itself is to be.
    std::vector<std::unique_ptr<fair_work>> makeRoom(const QString& client, qint64 size, bool* let_in);
    // makeRoom for `share`'s piece, the refused ones moved to `dropped`: whether it gets in.
    bool admit(const pool_share& share, qint64 size, std::vector<refused>& dropped);
    // The waiting room as the rule sees it with `pieces` waiting (under the lock).
    client_shares::limits roomFor(int pieces) const;
    // Takes every piece that may start now (under the lock); starts and drops them after it.
    void startDue(std::unique_lock<std::mutex>& lock, std::vector<refused> dropped = {});
    void finished(const queue::taken& piece);
    std::exception_ptr lineFull() const;
    std::exception_ptr allFull() const;
    void reportRefusals(qint64 count, int ceiling, qint64 ceiling_bytes) const;
    void flushRefusalsWhenDue(qint64 now);
    void flushRefusals();
    queue::limits limits() const;
    // While work waits and long work holds the spare threads, the pool looks again once one of
    // them has run kSpareLongMs (under the lock).
    void startWhenSpareOpens(qint64 now, const queue::limits& l);
    void startDueLater();
    // Calls `step` on this pool in `ms`, by a timer on the calling thread's event loop (none
    // without one); nothing once the pool is going.
    void later(qint64 ms, void (fair_pool::*step)());

    // How a refusal line flushed later finds the pool: null once it is going.
    struct pool_token {
        std::mutex mutex;
        fair_pool* pool = nullptr;
    };

    QThreadPool* threads_;
    std::unique_ptr<QThreadPool> spare_; // kSpareMost threads at most
    clock now_;
    mutable std::mutex mutex_;
    std::condition_variable idle_; // the destructor waits on it for the running work
    queue queue_;
    int client_threads_;
    int client_waiting_ = kDefaultClientWaiting;
    int waiting_total_ = kDefaultWaitingTotal;
    qint64 waiting_total_bytes_ = kDefaultWaitingTotalBytes;
    RateLimitedReport ceiling_refusals_{kRefusalReportMs};
    bool refusal_flush_pending_ = false;
    bool spare_look_pending_ = false;
    std::shared_ptr<pool_token> token_;
};

} // namespace tarvex
