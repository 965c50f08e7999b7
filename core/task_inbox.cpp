/*
 * Tasks cross to the watching thread through a locked deque and an eventfd counter. post() fills
 * both, and the notifier from watch() answers with run_posted(). close() ends the exchange.
 */
#include "task_inbox.h"

#include <QSocketNotifier>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvex {

task_inbox::task_inbox() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

task_inbox::~task_inbox()
{
    close();
}

QSocketNotifier* task_inbox::watch(QObject* owner)
{
    auto* notifier = new QSocketNotifier(wake_fd_, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [this] { run_posted(); });
    return notifier;
}

bool task_inbox::post(task t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return false;
    // Under load many tasks ride one wake-up, and a wake-up is a system call.
    const bool wake = tasks_.empty();
    tasks_.push_back(std::move(t));
    if (wake) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }
    return true;
}

void task_inbox::run_posted()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        // Reading resets the counter to zero; left unread, the descriptor stays readable and the
        // notifier keeps firing.
        uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
    }
    for (;;) {
        task t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty())
                return;
            t = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock, so a task may itself call post(); this same loop then picks up
        // the new task.
        t();
    }
}

std::deque<task_inbox::task> task_inbox::close()
{
    std::deque<task> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor calls this again after an explicit close(), and the descriptor must be closed
    // only once.
    if (!closed_) {
        closed_ = true;
        ::close(wake_fd_);
    }
    dropped.swap(tasks_);
    return dropped;
}

} // namespace tarvex
