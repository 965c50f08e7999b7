// A program with one deliberate data race per case, or its ordered twin: the race checker's
// own test runs it under the thread run's options and suppressions, and expects a report for
// every race and none for a twin. The races cross threads the way the server's work does:
// queued calls, timers, the engine's mailbox, promises, jobs started on a thread pool. In each race a plain thread writes
// one value without a lock, after handing work over (if it hands any), while the work on the
// main thread writes it too; in a twin the plain thread writes before the hand-over, which
// orders its write before the work's.
#include <QCoreApplication>
#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <QTimerEvent>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "engine_access.h"
#include "pool_start.h"
#include "promise.h"
#include "queued_call.h"

namespace {

int shared_value = 0; // printed at the end, so no write of it is optimised away
// Set once the plain thread has written. Relaxed, so it orders nothing for the checker.
std::atomic<bool> plain_thread_wrote{false};

// Named, never inlined: the test finds these frames in the checker's report.
__attribute__((noinline)) void written_by_plain_thread()
{
    shared_value = 1;
}
__attribute__((noinline)) void written_by_queued_lambda()
{
    shared_value = 2;
}
__attribute__((noinline)) void written_by_timer_event()
{
    shared_value = 3;
}
__attribute__((noinline)) void written_by_timer_callback()
{
    shared_value = 4;
}
__attribute__((noinline)) void written_by_queued_call()
{
    shared_value = 5;
}
__attribute__((noinline)) void written_by_engine_task()
{
    shared_value = 6;
}
__attribute__((noinline)) void written_by_continuation()
{
    shared_value = 7;
}
__attribute__((noinline)) void written_by_pool_job()
{
    shared_value = 8;
}

// Runs `hand_over` on a plain thread while the main thread's event loop runs, and writes the
// value on that thread before or after it.
void from_plain_thread(bool write_first, const std::function<void()>& hand_over)
{
    std::thread plain([&] {
        if (write_first)
            written_by_plain_thread();
        hand_over();
        if (!write_first)
            written_by_plain_thread();
        plain_thread_wrote.store(true, std::memory_order_relaxed);
    });
    QCoreApplication::exec();
    plain.join();
}

void raw_queued_lambda(bool write_first)
{
    from_plain_thread(write_first, [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                written_by_queued_lambda();
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    });
}

class TimerOwner : public QObject {
protected:
    void timerEvent(QTimerEvent* event) override
    {
        written_by_timer_event();
        killTimer(event->timerId());
        QCoreApplication::quit();
    }
};

// The timers run on the main thread; the plain thread hands nothing over.
void timer_event(bool write_first)
{
    TimerOwner owner;
    owner.startTimer(0);
    from_plain_thread(write_first, [] {});
}

void timer_callback(bool write_first)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        written_by_timer_callback();
        QCoreApplication::quit();
    });
    from_plain_thread(write_first, [] {});
}

// The hand-over the broker client's I/O thread makes to the client's thread. The call waits
// for the plain thread's write before it ends: a poster that drops Qt's last reference to a
// call that has already run is ordered after the run, which would hide the race.
void queued_call(bool write_first)
{
    from_plain_thread(write_first, [] {
        tarvex::post_queued(QCoreApplication::instance(), [] {
            written_by_queued_call();
            while (!plain_thread_wrote.load(std::memory_order_relaxed))
                std::this_thread::yield();
            QCoreApplication::quit();
        });
    });
}

// Another thread's request to the radio engine, through the engine's mailbox.
void engine_mailbox(bool write_first)
{
    engine_access::Mailbox mailbox;
    from_plain_thread(write_first, [&mailbox] {
        mailbox.post([] {
            written_by_engine_task();
            QCoreApplication::quit();
        });
    });
}

// A promise settled on another thread; its continuation runs on the thread that attached it.
void promise_settled(bool write_first)
{
    tarvex::Resolver<void> settle;
    settle.promise().then([] {
        written_by_continuation();
        QCoreApplication::quit();
    });
    from_plain_thread(write_first, [settle] { settle.resolve(); });
}

// A job started on a thread pool, as the HTTP server's file readers take theirs. The pool's one
// thread is busy when the plain thread starts the job, so the job waits in the pool's queue (a
// thread started for it, or woken for it, would be ordered after the start by locks the checker
// sees); it waits for the plain thread's write like the queued call, and the quit it posts
// orders the main thread's last read after the job's write.
void pool_start(bool write_first)
{
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    std::atomic<bool> busy{false};
    pool.start([&busy] {
        busy = true;
        while (!plain_thread_wrote.load(std::memory_order_relaxed))
            std::this_thread::yield();
    });
    while (!busy)
        std::this_thread::yield();
    from_plain_thread(write_first, [&pool] {
        tarvex::start_on_pool(&pool, [] {
            written_by_pool_job();
            while (!plain_thread_wrote.load(std::memory_order_relaxed))
                std::this_thread::yield();
            tarvex::post_queued(QCoreApplication::instance(), [] { QCoreApplication::quit(); });
        });
    });
}

struct probe_case {
    std::function<void(bool write_first)> run;
    bool has_ordered_twin; // a timer's callback has no hand-over a plain thread could order by
};

const std::map<std::string, probe_case>& cases()
{
    static const std::map<std::string, probe_case> table{
        {"raw_queued_lambda", {raw_queued_lambda, false}},
        {"timer_event", {timer_event, false}},
        {"timer_callback", {timer_callback, false}},
        {"queued_call", {queued_call, true}},
        {"engine_mailbox", {engine_mailbox, true}},
        {"promise", {promise_settled, true}},
        {"pool_start", {pool_start, true}},
    };
    return table;
}

} // namespace

// race_probe CASE race|ordered
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto found = argc == 3 ? cases().find(argv[1]) : cases().end();
    const std::string order = argc == 3 ? argv[2] : "";
    const bool known = found != cases().end() &&
                       (order == "race" || (order == "ordered" && found->second.has_ordered_twin));
    if (!known) {
        std::fprintf(stderr, "usage: race_probe CASE race|ordered (ordered only where the case has a twin)\n");
        return 2;
    }
    found->second.run(order == "ordered");
    std::printf("%d\n", shared_value);
    return 0;
}
