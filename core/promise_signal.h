#pragma once
// A promise of an object's next signal: from_signal(sender, &Sender::signal) is fulfilled
// with the arguments of the next emission (nothing for a signal without arguments, the value
// for one argument, a tuple for several) and rejected with promise_sender_destroyed when the
// sender is destroyed first. Only that one emission is taken: both connections are dropped
// once the promise has settled. The emission may come from any thread.
#include <QObject>
#include <memory>
#include <tuple>
#include <type_traits>

#include "promise.h"
#include "promise_errors.h"

namespace tarvex {

namespace promise_detail {

template <class... Args>
struct signal_value {
    using type = std::tuple<std::decay_t<Args>...>;
};
template <>
struct signal_value<> {
    using type = void;
};
template <class A>
struct signal_value<A> {
    using type = std::decay_t<A>;
};

} // namespace promise_detail

template <class Sender, class... Args>
auto from_signal(Sender* sender, void (Sender::*signal)(Args...))
    -> Promise<typename promise_detail::signal_value<Args...>::type>
{
    using V = typename promise_detail::signal_value<Args...>::type;
    Resolver<V> done;
    struct connections {
        QMetaObject::Connection emitted;
        QMetaObject::Connection destroyed;
        void drop()
        {
            QObject::disconnect(emitted);
            QObject::disconnect(destroyed);
        }
    };
    auto links = std::make_shared<connections>();
    links->emitted = QObject::connect(sender, signal, [done, links](std::decay_t<Args>... args) {
        if constexpr (sizeof...(Args) == 0)
            done.resolve();
        else if constexpr (sizeof...(Args) == 1)
            done.resolve(std::move(args)...);
        else
            done.resolve(V(std::move(args)...));
        links->drop();
    });
    links->destroyed = QObject::connect(sender, &QObject::destroyed, [done, links] {
        done.reject(promise_sender_destroyed());
        links->drop();
    });
    return done.promise();
}

} // namespace tarvex
