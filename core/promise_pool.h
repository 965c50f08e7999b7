#pragma once
// Work on a thread pool with its result as a promise: run_on_pool(f) queues f on the pool
// (the process-wide pool unless another is given) and returns at once; the pool thread
// settles the promise with f's result or with what f threw, and the continuations run on
// the threads that attached them. The task owns f (and what f captured) until f has
// returned, then lets it go on the pool thread.
#include <QRunnable>
#include <QThreadPool>
#include <type_traits>
#include <utility>

#include "promise.h"

namespace tarvex {

template <class F>
auto run_on_pool(F f, QThreadPool* pool = QThreadPool::globalInstance())
    -> Promise<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    Resolver<R> done;
    pool->start(QRunnable::create([done, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void<R>::value) {
                f();
                done.resolve();
            } else {
                done.resolve(f());
            }
        } catch (...) {
            done.reject(std::current_exception());
        }
    }));
    return done.promise();
}

} // namespace tarvex
