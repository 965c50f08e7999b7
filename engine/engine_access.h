#pragma once
// Engine access from other threads: runs a function on the thread of the radio engine and
// hands the caller a copy of its result. On the engine thread itself the function runs
// directly. From any other thread it is queued to the engine's event loop and the caller
// waits for it; the engine thread never waits for the caller, so no cycle can form.
//
// Invariants: the function runs exactly once or not at all; nothing it returns is shared
// with the engine (results are returned by value); a caller never waits forever: when the
// engine object is gone or its event loop does not run the function within the limit, the
// caller gets engine_unavailable and the late run (if any) is harmless.
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <chrono>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "exceptions.h"

// The engine did not run a request from another thread (stopped, or stalled past the limit).
class engine_unavailable : public MessageException {
public:
    engine_unavailable() : MessageException(QStringLiteral("radio engine unavailable")) {}
    void raise() const override { throw *this; }
    engine_unavailable* clone() const override { return new engine_unavailable(*this); }
};

namespace engine_access {

// How long a caller on another thread waits for the engine's event loop.
constexpr std::chrono::milliseconds kDefaultWait{30000};

inline bool onEngineThread(const QObject* engine)
{
    return QThread::currentThread() == engine->thread();
}

// Runs f() on the engine's thread and returns its result (a copy).
template <class F>
auto call(QObject* engine, F&& f, std::chrono::milliseconds wait = kDefaultWait)
    -> std::invoke_result_t<std::decay_t<F>&>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (onEngineThread(engine))
        return f();

    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    const bool posted = QMetaObject::invokeMethod(
        engine,
        [done, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
            try {
                if constexpr (std::is_void<R>::value) {
                    fn();
                    done->set_value();
                } else {
                    done->set_value(fn());
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    if (!posted || result.wait_for(wait) != std::future_status::ready)
        throw engine_unavailable();
    try {
        return result.get();
    } catch (const std::future_error&) {
        // The engine object went away with the request still queued.
        throw engine_unavailable();
    }
}

} // namespace engine_access
