#pragma once
// Where a promise's continuations run: the thread that attached them. Each thread that
// attaches a continuation gets one anchor living in that thread; posting to the anchor
// queues the work for that thread's event loop. When the thread ends, its anchor is closed
// and later posts are dropped (no thread is left to run them).
//
// The work travels through a standard mutex and the event loop is woken through an event
// descriptor, so nothing allocated on one thread is handed to another through Qt's event
// queue: thread checkers see every hand-over.
#include <QObject>
#include <functional>
#include <memory>

#include "task_inbox.h"

namespace tarvex::promise_detail {

class thread_anchor {
public:
    thread_anchor();
    ~thread_anchor();
    thread_anchor(const thread_anchor&) = delete;
    thread_anchor& operator=(const thread_anchor&) = delete;

    // Queues `task` for the anchor thread's event loop (any thread); false when that thread
    // has ended.
    bool post(std::function<void()> task);
    // Runs what is queued (in the anchor's thread).
    void run_posted();
    // The anchor's object, for timers of that thread; use it only in that thread.
    QObject* context() const { return context_.get(); }
    // Called once, in the anchor's thread, as it ends.
    void close();

private:
    task_inbox inbox_;
    std::unique_ptr<QObject> context_; // owns the wake-up notifier
};

// The calling thread's anchor, created on first use. The thread needs an event loop for
// what is posted to run.
std::shared_ptr<thread_anchor> current_thread_anchor();

// Runs, now, the continuations already posted to the calling thread (for a teardown that
// no longer runs the event loop).
void run_posted_continuations();

} // namespace tarvex::promise_detail
