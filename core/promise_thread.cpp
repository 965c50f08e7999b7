#include "promise_thread.h"

#include <QSocketNotifier>
#include <QThreadStorage>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvex::promise_detail {

namespace {

// Owned by the thread's storage: deleted when the thread ends, which closes the anchor.
struct anchor_holder {
    std::shared_ptr<thread_anchor> anchor = std::make_shared<thread_anchor>();
    ~anchor_holder() { anchor->close(); }
};

QThreadStorage<anchor_holder*>& anchors()
{
    static QThreadStorage<anchor_holder*> storage;
    return storage;
}

} // namespace

thread_anchor::thread_anchor()
    : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), context_(std::make_unique<QObject>())
{
    auto* notifier = new QSocketNotifier(wake_fd_, QSocketNotifier::Read, context_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, context_.get(), [this] { run_posted(); });
}

thread_anchor::~thread_anchor()
{
    context_.reset();
    ::close(wake_fd_);
}

bool thread_anchor::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        tasks_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    return true;
}

void thread_anchor::run_posted()
{
    uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty())
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void thread_anchor::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    context_.reset(); // its timers and notifier belong to this, the ending thread
}

std::shared_ptr<thread_anchor> current_thread_anchor()
{
    QThreadStorage<anchor_holder*>& storage = anchors();
    if (!storage.hasLocalData())
        storage.setLocalData(new anchor_holder);
    return storage.localData()->anchor;
}

void run_posted_continuations()
{
    current_thread_anchor()->run_posted();
}

} // namespace tarvex::promise_detail
