#pragma once
// A call posted to the event loop of `context`'s thread (a queued QMetaObject::invokeMethod)
// whose hand-over the thread checker sees. Qt orders the post and the run under its own
// lock, which the checker does not watch; here everything the posting thread wrote before the
// post, the call's captures included, is published to the thread that runs the call, or that
// drops it unrun when `context` goes away. What the poster writes after the post is not
// covered, and a race there is still reported.
#include <QMetaObject>
#include <QObject>
#include <utility>

#include "race_annotations.h"

namespace tarvex {

namespace queued_detail {

// Qt moves the functor into its call record (or connection) as the last write before it
// posts the record (or lets another thread call it), so each move publishes, the record's own
// copy last; running or destroying the call takes the hand-over first.
template <class F>
class handed_over_call {
public:
    explicit handed_over_call(F f) : f_(std::move(f)) {}
    handed_over_call(handed_over_call&& other) : f_(std::move(other.f_)) { race::handed_over(this); }
    handed_over_call(const handed_over_call&) = delete;
    handed_over_call& operator=(const handed_over_call&) = delete;
    handed_over_call& operator=(handed_over_call&&) = delete;
    ~handed_over_call() { race::taken_over(this); }

    // Also for a functor Qt calls with a signal's arguments, once per emission.
    template <class... A>
    auto operator()(A&&... args) -> decltype(std::declval<F&>()(std::forward<A>(args)...))
    {
        race::taken_over(this);
        const handed_back after_the_run{this};
        return f_(std::forward<A>(args)...);
    }

private:
    // Qt lets go of the call record on whichever thread drops its last reference, the poster's
    // included, by a count the checker does not see: each run publishes what it did, and the
    // destructor takes that over before the record is freed.
    struct handed_back {
        const void* key;
        ~handed_back() { race::handed_over(key); }
    };

    F f_;
};

} // namespace queued_detail

// Queues f() for `context`'s thread; false when Qt refuses the post (no context).
template <class F>
bool post_queued(QObject* context, F f)
{
    return QMetaObject::invokeMethod(context, queued_detail::handed_over_call<F>(std::move(f)),
                                     Qt::QueuedConnection);
}

} // namespace tarvex
