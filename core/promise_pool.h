#pragma once
// Work on a thread pool with its result as a promise: run_on_pool(f) queues f on the pool
// (the process-wide pool unless another is given) and returns at once; the pool thread
// settles the promise with f's result or with what f threw, and the continuations run on
// the threads that attached them. The task owns f (and what f captured) until f has
// returned, then lets it go on the pool thread.
//
// A client's work goes through the fair pool instead, under the client's share
// (run_on_pool(f, share), fair_pool.h): it waits in its client's line for its turn, and when
// the share's deadline passes first it is dropped unrun and the promise is rejected with
// promise_timeout_error, as the request's own time-out would have answered it by then; when
// the pool has no room for it, it is dropped at once, the promise rejected with no_room_to_wait.
// settle_on_pool(done, f, share) is the same for work that settles a promise of its own,
// possibly by handing it to later work (a pool thread has no event loop for continuations).
#include <QThreadPool>
#include <memory>
#include <type_traits>
#include <utility>

#include "fair_pool.h"
#include "pool_start.h"
#include "promise.h"

namespace tarvex {

namespace promise_detail {

// f(done) with what it throws rejecting `done`.
template <class T, class F>
void settle_by(const Resolver<T>& done, F& f)
{
    try {
        f(done);
    } catch (...) {
        done.reject(std::current_exception());
    }
}

// A client's piece of work for the fair pool.
template <class T, class F>
class share_work final : public fair_work {
public:
    share_work(Resolver<T> done, F f) : done_(std::move(done)), f_(std::move(f)) {}
    void run() override { settle_by(done_, f_); }
    void drop(std::exception_ptr why) override { done_.reject(why); }

private:
    Resolver<T> done_;
    F f_;
};

// f as work that settles its promise with f's result.
template <class F>
auto resolving(F f)
{
    using R = std::invoke_result_t<F&>;
    return [f = std::move(f)](const Resolver<R>& done) mutable {
        if constexpr (std::is_void<R>::value) {
            f();
            done.resolve();
        } else {
            done.resolve(f());
        }
    };
}

} // namespace promise_detail

template <class F>
auto run_on_pool(F f, QThreadPool* pool = QThreadPool::globalInstance())
    -> Promise<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    Resolver<R> done;
    Promise<R> result = done.promise();
    start_on_pool(pool, [done, settle = promise_detail::resolving(std::move(f))]() mutable {
        promise_detail::settle_by(done, settle);
    });
    return result;
}

// f(done) on the pool under `share` (on the process-wide pool as it comes when the share
// names no pool); f settles `done`, now or later. What f throws rejects `done`, and so do the
// share's deadline passing before f's turn came (promise_timeout_error) and no room to wait
// (no_room_to_wait).
template <class T, class F>
void settle_on_pool(const Resolver<T>& done, F f, const pool_share& share)
{
    if (!share.pool) {
        start_on_pool(QThreadPool::globalInstance(),
                      [done, f = std::move(f)]() mutable { promise_detail::settle_by(done, f); });
        return;
    }
    share.pool->submit(share, std::make_unique<promise_detail::share_work<T, F>>(done, std::move(f)));
}

template <class F>
auto run_on_pool(F f, const pool_share& share) -> Promise<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    Resolver<R> done;
    Promise<R> result = done.promise();
    settle_on_pool(done, promise_detail::resolving(std::move(f)), share);
    return result;
}

} // namespace tarvex
