#pragma once
// Engine access from other threads: runs a function on the thread of the radio engine and
// hands the caller a copy of its result. Two forms:
// - call() blocks: on the engine thread the function runs directly; from any other thread it
//   is put into the engine's mailbox and the caller waits for it. For pool threads, which
//   have no event loop of their own to keep going.
// - call_async() never blocks: the function goes into the mailbox (also on the engine thread
//   itself) and the caller gets a promise, settled with the result on the caller's own
//   thread. For threads with an event loop of their own (HTTP, the API managers).
// The engine thread never waits for a caller, so no cycle can form.
//
// Invariants: the function runs exactly once or not at all; nothing it returns is shared
// with the engine (results are returned by value); a caller never waits forever: when the
// mailbox is gone or the engine's event loop does not run the function within the limit,
// the caller gets engine_unavailable and a late run (if any) is harmless. The functions
// travel through a standard mutex (not only through Qt's event queue), so thread checkers
// see every hand-over.
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "exceptions.h"
#include "promise.h"
#include "task_inbox.h"

// The engine did not run a request from another thread (stopped, or stalled past the limit).
class engine_unavailable : public MessageException {
public:
    engine_unavailable() : MessageException("radio engine unavailable") {}
    void raise() const override { throw *this; }
    engine_unavailable* clone() const override { return new engine_unavailable(*this); }
};

namespace engine_access {

// How long a caller on another thread waits for the engine's event loop.
constexpr std::chrono::milliseconds kDefaultWait{30000};

// The engine's inbox for work from other threads. Lives in the engine's thread.
class Mailbox : public QObject {
    Q_OBJECT
public:
    explicit Mailbox(QObject* parent = nullptr) : QObject(parent), notifier_(inbox_.watch(this)) {}
    ~Mailbox() override
    {
        delete notifier_;
        inbox_.close();  // the tasks it still held are dropped: their callers see engine_unavailable
    }

    bool onEngineThread() const { return QThread::currentThread() == thread(); }

    // Refused (the task is dropped unrun) once the mailbox is going away.
    void post(std::function<void()> task) { inbox_.post(std::move(task)); }

public slots:
    // Runs every waiting task.
    void drain() { inbox_.run_posted(); }

private:
    tarvex::task_inbox inbox_;
    QSocketNotifier* notifier_;
};

// Runs f() on the engine's thread and returns its result (a copy).
template <class F>
auto call(Mailbox& engine, F&& f, std::chrono::milliseconds wait = kDefaultWait)
    -> std::invoke_result_t<std::decay_t<F>&>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (engine.onEngineThread())
        return f();

    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    engine.post([done, fn]() {
        try {
            if constexpr (std::is_void<R>::value) {
                (*fn)();
                done->set_value();
            } else {
                done->set_value((*fn)());
            }
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (result.wait_for(wait) != std::future_status::ready)
        throw engine_unavailable();
    try {
        return result.get();
    } catch (const std::future_error&) {
        // The engine went away with the request still waiting.
        throw engine_unavailable();
    }
}

// Runs f() on the engine's thread, later, and returns a promise of its result (a copy), or of
// what it threw. When the mailbox goes away with f still waiting, the promise is rejected
// with engine_unavailable. The caller's thread needs an event loop for the continuations.
template <class F>
auto call_async(Mailbox& engine, F f) -> tarvex::Promise<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    // Rejects the promise if the task is dropped unrun (mailbox destroyed).
    struct unrun_guard {
        tarvex::Resolver<R> done;
        ~unrun_guard() { done.reject(engine_unavailable()); }
    };
    auto guard = std::make_shared<unrun_guard>();
    tarvex::Promise<R> result = guard->done.promise();
    engine.post([guard, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void<R>::value) {
                f();
                guard->done.resolve();
            } else {
                guard->done.resolve(f());
            }
        } catch (...) {
            guard->done.reject(std::current_exception());
        }
    });
    return result;
}

} // namespace engine_access
