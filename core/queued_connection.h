#pragma once
// A signal connected to a slot of an object in another thread, delivered as a queued
// connection delivers it: each emission's arguments are copied on the emitting thread and the
// slot runs later on the receiver's thread, in emission order with everything else posted
// there; when the receiver lives in the emitting thread the slot runs at once (as Qt's
// automatic connection chooses), unless `type` is Qt::QueuedConnection.
//
// The difference to Qt's own queued connection: the copies are made here, before the
// hand-over, and travel in a post_queued call, so the race checker sees them handed over. Qt
// writes its own copies of queued arguments after any point the checker could be told of.
#include <QObject>
#include <QThread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "queued_call.h"

namespace tarvex {

template <class Sender, class... Args, class Receiver, class... Params>
QMetaObject::Connection connect_queued(Sender* sender, void (Sender::*signal)(Args...), Receiver* receiver,
                                       void (Receiver::*slot)(Params...),
                                       Qt::ConnectionType type = Qt::AutoConnection)
{
    static_assert(sizeof...(Args) == sizeof...(Params), "the slot takes every argument of the signal");
    auto deliver = [receiver, slot, type](const std::decay_t<Args>&... args) {
        if (type != Qt::QueuedConnection && QThread::currentThread() == receiver->thread()) {
            (receiver->*slot)(args...);
            return;
        }
        // The call runs once: a slot taking an argument by value gets the copy itself.
        post_queued(receiver, [receiver, slot, copies = std::make_tuple(args...)]() mutable {
            std::apply([&](auto&... copy) { (receiver->*slot)(std::move(copy)...); }, copies);
        });
    };
    // Direct: the copies are taken on the emitting thread. The connection, made on one thread
    // and called from another, is handed over like a queued call.
    return QObject::connect(sender, signal, receiver,
                            queued_detail::handed_over_call<decltype(deliver)>(std::move(deliver)),
                            Qt::DirectConnection);
}

} // namespace tarvex
