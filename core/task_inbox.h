#pragma once
// A queue of work for one thread's event loop, filled from any thread. A poster wakes the
// loop through an event descriptor (a plain system call), so the only memory shared between
// the threads is the task list under its mutex; thread checkers see every hand-over.
//
// Invariants: the descriptor is written and closed only under the mutex, so a post that
// races with close() either lands before it (and its task is dropped by close) or is refused;
// it never writes to a closed descriptor, nor to one the system has since handed out again.
// Only a post to an empty queue writes the descriptor: the queue empties only in run_posted,
// which takes the wake-up before it drains and drains until the queue is empty, so a task
// never waits in the queue without a wake-up pending or a drain under way.
#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

namespace tarvex {

class task_inbox {
public:
    using task = std::function<void()>;

    task_inbox();
    ~task_inbox();
    task_inbox(const task_inbox&) = delete;
    task_inbox& operator=(const task_inbox&) = delete;

    // A notifier, owned by `owner` and living in its thread, that runs the posted tasks there.
    // Delete it before close().
    QSocketNotifier* watch(QObject* owner);
    // Queues `t` and wakes the loop (any thread); false once the inbox is closed.
    bool post(task t);
    // Runs every queued task, in order, in the calling thread (one wake-up may find several,
    // or none).
    void run_posted();
    // Refuses later posts and closes the descriptor; the tasks still queued are returned, so
    // the caller drops them outside the lock.
    std::deque<task> close();

private:
    std::mutex mutex_;
    bool closed_ = false;
    int wake_fd_;
    std::deque<task> tasks_;
};

} // namespace tarvex
