#pragma once
// Runs f on `context`'s thread and waits for it (a blocking queued invokeMethod), with both
// hand-overs visible to the race checker: Qt's own wait is a semaphore the checker does not
// see. What the caller wrote before is seen by f, and what f wrote is seen by the caller
// once this returns. Only for targets that link tarvex_core.
#include <QMetaObject>
#include <QObject>
#include <utility>

#include "queued_call.h"
#include "race_annotations.h"

namespace testenv {

template <class F>
void runBlockingThere(QObject* context, F f)
{
    char finished = 0; // the key f's thread publishes its writes under, on the caller's stack
    QMetaObject::invokeMethod(context,
                              tarvex::queued_detail::handed_over_call([&f, &finished] {
                                  f();
                                  tarvex::race::handed_over(&finished);
                              }),
                              Qt::BlockingQueuedConnection);
    tarvex::race::taken_over(&finished);
}

} // namespace testenv
