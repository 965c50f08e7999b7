#include "promise_thread.h"

#include <QCoreApplication>
#include <QThreadStorage>

namespace tarvex::promise_detail {

namespace {

// Owned by the thread's storage: deleted when the thread ends, which closes the anchor
// before its object goes.
struct anchor_holder {
    anchor_holder() : context(new QObject), anchor(std::make_shared<thread_anchor>(context)) {}
    ~anchor_holder()
    {
        anchor->close();
        delete context;
    }
    QObject* context;
    std::shared_ptr<thread_anchor> anchor;
};

QThreadStorage<anchor_holder*>& anchors()
{
    static QThreadStorage<anchor_holder*> storage;
    return storage;
}

} // namespace

bool thread_anchor::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!context_)
        return false;
    return QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

void thread_anchor::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = nullptr;
}

void run_posted_continuations()
{
    QCoreApplication::sendPostedEvents(current_thread_anchor()->context(), QEvent::MetaCall);
}

std::shared_ptr<thread_anchor> current_thread_anchor()
{
    QThreadStorage<anchor_holder*>& storage = anchors();
    if (!storage.hasLocalData())
        storage.setLocalData(new anchor_holder);
    return storage.localData()->anchor;
}

} // namespace tarvex::promise_detail
