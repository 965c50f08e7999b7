#pragma once
// A promise of ours: a value (or nothing, for Promise<void>) or an error that arrives later,
// usable across threads without locks in the caller's code.
//
//     run_on_pool([h, cmd] { return h->exec(cmd); })        // work on the global pool
//         .timeout(600000)                                    // timer of this thread
//         .then([](const QJsonDocument& d) { reply(d); })     // runs on this thread
//         .fail_any([](std::exception_ptr e) { reply_error(e); });
//
// Rules it keeps:
// - a promise settles once; later resolve/reject calls are ignored (they report false);
// - a continuation always runs asynchronously, posted to the event loop of the thread that
//   attached it, also when the promise had settled before it was attached; a thread that
//   attaches continuations therefore needs a running event loop (pool threads have none);
// - errors travel as std::exception_ptr, so an exception keeps its type and text on every
//   hop, whatever thread threw it;
// - a continuation that throws rejects the promise it returned.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "promise_errors.h"
#include "promise_thread.h"
#include "race_annotations.h"

namespace tarvex {

template <class T>
class Promise;
template <class T>
class Resolver;

namespace promise_detail {

template <class T>
using stored_t = std::conditional_t<std::is_void<T>::value, std::monostate, T>;

template <class T>
struct outcome {
    std::optional<stored_t<T>> value;
    std::exception_ptr error;
};

template <class X>
struct is_promise : std::false_type {};
template <class X>
struct is_promise<Promise<X>> : std::true_type {};

// What a continuation's result makes of the next promise: Promise<X> for X and Promise<X>.
template <class R>
struct next_value {
    using type = R;
};
template <class X>
struct next_value<Promise<X>> {
    using type = X;
};

// Calls f with the value, or with nothing for a void promise.
template <class T, class F>
decltype(auto) call_with(F& f, const outcome<T>& o)
{
    if constexpr (std::is_void<T>::value)
        return f();
    else
        return f(*o.value);
}

template <class T, class F>
struct continuation_result {
    using type = std::invoke_result_t<F&, const T&>;
};
template <class F>
struct continuation_result<void, F> {
    using type = std::invoke_result_t<F&>;
};

// The shared state of one promise: the outcome once settled, and the continuations that
// wait for it with the thread each must run on.
template <class T>
class state {
public:
    using handler = std::function<void(const outcome<T>&)>;

    bool settle(outcome<T> result)
    {
        std::vector<waiter> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (result_)
                return false;
            result_ = share(std::move(result));
            waiting.swap(waiters_);
        }
        for (waiter& w : waiting)
            deliver(w.anchor, std::move(w.fn), result_);
        return true;
    }

    void on_settled(handler fn)
    {
        std::shared_ptr<thread_anchor> anchor = current_thread_anchor();
        std::shared_ptr<const outcome<T>> ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!result_) {
                waiters_.push_back({std::move(anchor), std::move(fn)});
                return;
            }
            ready = result_;
        }
        deliver(anchor, std::move(fn), ready);
    }

    std::exception_ptr error() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_ ? result_->error : nullptr;
    }

    // 0 pending, 1 fulfilled, 2 rejected.
    int status() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!result_)
            return 0;
        return result_->error ? 2 : 1;
    }

private:
    struct waiter {
        std::shared_ptr<thread_anchor> anchor;
        handler fn;
    };

    static void deliver(const std::shared_ptr<thread_anchor>& anchor, handler fn,
                        std::shared_ptr<const outcome<T>> result)
    {
        anchor->post([fn = std::move(fn), result = std::move(result)] { fn(*result); });
    }

    // The outcome the continuations share. Its error may be held by continuations on other
    // threads as well: it is let go the way the race checker can follow.
    static std::shared_ptr<const outcome<T>> share(outcome<T> settled)
    {
        return std::shared_ptr<const outcome<T>>(new outcome<T>(std::move(settled)), [](outcome<T>* o) {
            race::let_go_of_shared_exception(o->error);
            delete o;
        });
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const outcome<T>> result_;
    std::vector<waiter> waiters_;
};

} // namespace promise_detail

// The settling side of a promise. Copies share one promise; any thread may settle it.
template <class T>
class Resolver {
public:
    Resolver() : state_(std::make_shared<promise_detail::state<T>>()) {}

    template <class V = T, std::enable_if_t<!std::is_void<V>::value, int> = 0>
    bool resolve(V value) const
    {
        return settle({std::move(value), nullptr});
    }
    template <class V = T, std::enable_if_t<std::is_void<V>::value, int> = 0>
    bool resolve() const
    {
        return settle({std::monostate{}, nullptr});
    }
    bool reject(std::exception_ptr error) const { return settle({std::nullopt, std::move(error)}); }
    template <class E>
    bool reject(E error) const
    {
        return reject(std::make_exception_ptr(std::move(error)));
    }
    bool settle(promise_detail::outcome<T> result) const { return state_->settle(std::move(result)); }

    Promise<T> promise() const { return Promise<T>(state_); }

private:
    std::shared_ptr<promise_detail::state<T>> state_;
};

template <class T>
class Promise {
public:
    using value_type = T;

    static Promise resolved(promise_detail::stored_t<T> value = {})
    {
        Resolver<T> r;
        r.settle({std::move(value), nullptr});
        return r.promise();
    }
    static Promise rejected(std::exception_ptr error)
    {
        Resolver<T> r;
        r.reject(std::move(error));
        return r.promise();
    }
    template <class E>
    static Promise rejected(E error)
    {
        return rejected(std::make_exception_ptr(std::move(error)));
    }

    bool isPending() const { return state_->status() == 0; }
    bool isFulfilled() const { return state_->status() == 1; }
    bool isRejected() const { return state_->status() == 2; }
    // The error of a rejected promise; empty while pending or when fulfilled. Copies of one
    // error compare equal, so a caller can tell whether two promises failed the same way.
    std::exception_ptr error() const { return state_->error(); }

    // f(value) (f() for a void promise) runs once this promise is fulfilled; it may return a
    // value, nothing, or another promise to wait for. An error skips f and passes on.
    template <class F>
    auto then(F f) const
    {
        using R = typename promise_detail::continuation_result<T, F>::type;
        using N = typename promise_detail::next_value<R>::type;
        Resolver<N> next;
        state_->on_settled([next, f = std::move(f)](const promise_detail::outcome<T>& o) mutable {
            if (o.error) {
                next.reject(o.error);
                return;
            }
            try {
                if constexpr (promise_detail::is_promise<R>::value)
                    promise_detail::call_with<T>(f, o).forward_to(next);
                else if constexpr (std::is_void<R>::value) {
                    promise_detail::call_with<T>(f, o);
                    next.resolve();
                } else {
                    next.resolve(promise_detail::call_with<T>(f, o));
                }
            } catch (...) {
                next.reject(std::current_exception());
            }
        });
        return next.promise();
    }

    // f(const E&) runs when this promise is rejected with an E (or a subclass); it returns the
    // replacement value (nothing for a void promise) or a promise of it. Other errors and
    // values pass on unchanged.
    template <class E = std::exception, class F>
    Promise<T> fail(F f) const
    {
        return recover([f = std::move(f)](const std::exception_ptr& error) mutable -> Promise<T> {
            try {
                std::rethrow_exception(error);
            } catch (const E& e) {
                return as_promise(f, e);
            }
        });
    }

    // f(std::exception_ptr) runs for every error, of whatever type; otherwise like fail.
    template <class F>
    Promise<T> fail_any(F f) const
    {
        return recover([f = std::move(f)](const std::exception_ptr& error) mutable -> Promise<T> {
            return as_promise(f, error);
        });
    }

    // Settles like this promise, or is rejected with promise_timeout_error when `ms` pass
    // first. The timer belongs to the calling thread and starts now.
    Promise<T> timeout(int ms) const
    {
        Resolver<T> next;
        std::shared_ptr<promise_detail::thread_anchor> anchor = promise_detail::current_thread_anchor();
        auto* timer = new QTimer(anchor->context());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer); // never before the limit
        QObject::connect(timer, &QTimer::timeout, timer, [next, timer] {
            next.reject(promise_timeout_error());
            timer->deleteLater();
        });
        QPointer<QTimer> running(timer);
        state_->on_settled([next, running](const promise_detail::outcome<T>& o) {
            next.settle(o);
            delete running.data();
        });
        timer->start(ms);
        return next.promise();
    }

    // Passes the outcome on `ms` after this promise settled (timer of the calling thread).
    Promise<T> delay(int ms) const;

    // Hands this promise's outcome to `target` once settled.
    void forward_to(const Resolver<T>& target) const
    {
        state_->on_settled([target](const promise_detail::outcome<T>& o) { target.settle(o); });
    }

    // f(outcome) once settled, fulfilled or rejected (outcome.error tells which): one
    // continuation, run like the others on the thread that attached it.
    template <class F>
    void on_settled(F f) const
    {
        state_->on_settled([f = std::move(f)](const promise_detail::outcome<T>& o) mutable { f(o); });
    }

private:
    friend class Resolver<T>;
    explicit Promise(std::shared_ptr<promise_detail::state<T>> state) : state_(std::move(state)) {}

    template <class G>
    Promise<T> recover(G g) const
    {
        Resolver<T> next;
        state_->on_settled([next, g = std::move(g)](const promise_detail::outcome<T>& o) mutable {
            if (!o.error) {
                next.settle(o);
                return;
            }
            try {
                g(o.error).forward_to(next);
            } catch (...) {
                next.reject(std::current_exception());
            }
        });
        return next.promise();
    }

    // The result of an error handler as a promise of T.
    template <class F, class A>
    static Promise<T> as_promise(F& f, const A& arg)
    {
        using R = std::invoke_result_t<F&, const A&>;
        if constexpr (promise_detail::is_promise<R>::value) {
            return f(arg);
        } else if constexpr (std::is_void<R>::value) {
            f(arg);
            if constexpr (std::is_void<T>::value)
                return Promise<T>::resolved();
            else
                static_assert(std::is_void<T>::value, "an error handler of Promise<T> returns a T");
        } else {
            return Promise<T>::resolved(f(arg));
        }
    }

    std::shared_ptr<promise_detail::state<T>> state_;
};

// A promise fulfilled `ms` from now by a timer of the calling thread.
inline Promise<void> delay(int ms)
{
    Resolver<void> r;
    QTimer::singleShot(ms, Qt::PreciseTimer, promise_detail::current_thread_anchor()->context(), [r] { r.resolve(); });
    return r.promise();
}

template <class T>
Promise<T> Promise<T>::delay(int ms) const
{
    Resolver<T> next;
    state_->on_settled([next, ms](const promise_detail::outcome<T>& o) {
        tarvex::delay(ms).then([next, o] { next.settle(o); });
    });
    return next.promise();
}

} // namespace tarvex
