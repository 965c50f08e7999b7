#include "promise_thread.h"

#include <QThreadStorage>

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

thread_anchor::thread_anchor() : context_(std::make_unique<QObject>())
{
    inbox_.watch(context_.get());
}

thread_anchor::~thread_anchor()
{
    context_.reset();
}

bool thread_anchor::post(std::function<void()> task)
{
    return inbox_.post(std::move(task));
}

void thread_anchor::run_posted()
{
    inbox_.run_posted();
}

void thread_anchor::close()
{
    context_.reset(); // its timers and notifier belong to this, the ending thread
    inbox_.close();   // what was still queued is dropped here, outside the inbox's lock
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
