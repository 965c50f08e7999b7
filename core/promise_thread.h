#pragma once
// Where a promise's continuations run: the thread that attached them. Each thread that
// attaches a continuation gets one anchor, a small object living in that thread; posting to
// the anchor queues the work into that thread's event loop. When the thread ends, its anchor
// is closed and later posts are dropped (no thread is left to run them).
//
// Invariant: a post never touches a destroyed object: posting and closing take the anchor's
// mutex, and the anchor's object is deleted only after it is closed.
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvex::promise_detail {

class thread_anchor {
public:
    explicit thread_anchor(QObject* context) : context_(context) {}
    thread_anchor(const thread_anchor&) = delete;
    thread_anchor& operator=(const thread_anchor&) = delete;

    // Queues `task` into the anchor thread's event loop; false when that thread has ended.
    bool post(std::function<void()> task);
    // The anchor's object, for timers of that thread; use it only in that thread.
    QObject* context() const { return context_; }
    // Called once, in the anchor's thread, as it ends.
    void close();

private:
    std::mutex mutex_;
    QObject* context_;
};

// The calling thread's anchor, created on first use.
std::shared_ptr<thread_anchor> current_thread_anchor();

// Runs, now, the continuations already posted to the calling thread (for a teardown that
// no longer runs the event loop).
void run_posted_continuations();

} // namespace tarvex::promise_detail
