// The storage worker's last word on the writes storage refuses as the server stops: tried again
// for a while, then each one left named at Error and counted, so that the process's status
// says the stop lost them. The station messages they hold are not acknowledged: the broker
// hands them over again at the next start.
#include <QThread>
#include <algorithm>

#include "clock.h"
#include "dbman.h"
#include "logger.h"

void DBMan::write_before_stop()
{
    writeGathered();
    writeHeldBeforeStop();
}

void DBMan::writeHeldBeforeStop()
{
    if (!held_writes.holding())
        return;
    log_operator(_logger(), WARNING) << "Stopping while storage refuses " << held_writes.waiting()
                                     << " writes (" << held_writes.refusal() << "): trying them for up to "
                                     << stop_write_wait_ms << "ms";
    const qint64 deadline = tarvex::Clock::monotonicMs() + stop_write_wait_ms;
    held_writes.retry();
    // Nothing else runs in this thread any more: waiting here holds up nobody but the stop.
    while (held_writes.holding()) {
        const qint64 left = deadline - tarvex::Clock::monotonicMs();
        if (left <= 0)
            break;
        QThread::msleep(static_cast<unsigned long>(std::min(left, held_writes.delayMs())));
        held_writes.retry();
    }
    if (!held_writes.holding()) {
        log_operator(_logger(), WARNING) << "Storage takes writes again: the writes it refused are written";
        return;
    }
    const QStringList lost = held_writes.describeWaiting();
    if (lost.isEmpty()) {
        // Questions and confirmations alone: their station messages come again from the broker.
        log_operator(_logger(), WARNING) << "Stopped while storage refuses writes (" << held_writes.refusal()
                                         << "): no change was waiting";
        return;
    }
    writes_lost_at_stop.store(int(lost.size()));
    log_operator(_logger(), ERROR) << "Stopped while storage refuses writes (" << held_writes.refusal() << "): "
                                   << lost.size() << " writes are not stored; their station messages are not "
                                   << "acknowledged and come again from the broker";
    for (const QString& change : lost)
        log_operator(_logger(), ERROR) << "Not stored at the stop: " << change;
}
