/*
 * Queues rows in five batches and checks their limits here rather than inside the batches, so that
 * every flush passes through handOver() and leaves as one due() signal. Arrivals check size, and
 * for stations and devices also age; flushOldAfterPass() and flushOldOnTick() cover the ages that
 * no arrival would notice.
 */
#include "save_batches.h"

#include <algorithm>

namespace {

constexpr int kDefaultDeviceLimit = 1000;
constexpr qint64 kDefaultDeviceAgeMs = 2000;

const char* const kMessagesFull = "Emit Save messages batch:";
const char* const kMessagesOld = "Emit Save messages:";
const char* const kDlStatuses = "Emit dlapp status change batch:";
const char* const kStationStatuses = "Emit bs status change batch:";
const char* const kStationWrites = "Emit bs write batch:";

} // namespace

// The batches get no handover function, so entries may leave only through take(). own_device_limit
// reads the limit that devices has already settled, so devices must stay declared before it.
SaveBatches::SaveBatches(int device_limit, qint64 device_age_ms)
    : messages({kMessageLimit, kMessageAgeMs, kMessagesFull, kMessagesOld}),
      dl_statuses({kDlStatusLimit, kDlStatusAgeMs, kDlStatuses, kDlStatuses}),
      station_statuses({kStationStatusLimit, kStationStatusAgeMs, kStationStatuses, kStationStatuses}),
      station_writes({kStationStatusLimit, kStationStatusAgeMs, kStationWrites, kStationWrites}),
      devices({device_limit > 0 ? device_limit : kDefaultDeviceLimit,
               device_age_ms > 0 ? device_age_ms : kDefaultDeviceAgeMs}),
      own_message_limit(kMessageLimit),
      own_device_limit(devices.limits().size)
{
    device_tick.setInterval(kDeviceTickMs);
}

void SaveBatches::setWindow(int deliveries)
{
    const qint64 window = std::max(0, deliveries);
    // Compares with the original limit, not the current one, so a smaller window shrinks the batch
    // again: 4000 deliveries give 8000 rows, 1000 give 5000.
    messages.setSizeLimit(int(std::max<qint64>(own_message_limit, window * kMessagesPerDelivery)));
    devices.setSizeLimit(int(std::max<qint64>(own_device_limit, window)));
}

void SaveBatches::queueMessage(const ultr& u)
{
    // append() would try to flush this batch alone; add() leaves the decision to the check below.
    messages.add(u);
    if (holds == 0 && messages.full())
        handOver(kMessagesFull, messages.size());
}

void SaveBatches::queueDlStatus(const dlapp_model& dl, const vantri_dev_model& dev)
{
    dl_statuses.add(qMakePair(dl, dev));
    if (dl_statuses.full())
        handOver(kDlStatuses, dl_statuses.size());
}

void SaveBatches::queueStationStatus(const bs_model& m)
{
    station_statuses.add(m);
    if (station_statuses.full() || station_statuses.old())
        handOver(kStationStatuses, station_statuses.size());
}

void SaveBatches::queueStationWrite(const bs_model& m, station_fields named)
{
    station_writes.add(station_write{m, named});
    if (station_writes.full() || station_writes.old())
        handOver(kStationWrites, station_writes.size());
}

void SaveBatches::queueDevice(const vantri_dev_model& dev)
{
    devices.add(dev.modem_id, dev);
    // The model is already queued; the flag only makes the last release repeat the check skipped
    // here.
    if (holds > 0) {
        device_check_held = true;
        return;
    }
    if (devices.full() || devices.old()) {
        handOver(nullptr, 0);
        device_tick.start(); // the next tick comes a whole period later
    }
}

void SaveBatches::releaseFlushes()
{
    if (holds == 0 || --holds > 0)
        return;
    // Worked out before any handover, because handOver() empties the device batch and restamps its
    // age, and the tick must still restart afterwards.
    const bool device_due = device_check_held && (devices.full() || devices.old());
    device_check_held = false;
    if (messages.full())
        handOver(kMessagesFull, messages.size());
    else if (device_due)
        handOver(nullptr, 0);
    if (device_due)
        device_tick.start();
}

void SaveBatches::flushOldAfterPass()
{
    // One branch is enough, since either handover takes both batches.
    if (messages.old())
        handOver(kMessagesOld, messages.size());
    else if (dl_statuses.old())
        handOver(kDlStatuses, dl_statuses.size());
}

void SaveBatches::flushOldOnTick()
{
    if (devices.old() || station_statuses.old() || station_writes.old())
        handOver(nullptr, 0);
}

void SaveBatches::flushAll()
{
    handOver(nullptr, 0);
}

void SaveBatches::dropStationStatuses(quint32 bs_id)
{
    station_statuses.removeIf([bs_id](const bs_model& m) { return m.bs_id == bs_id; });
    station_writes.removeIf([bs_id](const station_write& w) { return w.station.bs_id == bs_id; });
}

void SaveBatches::handOver(const char* title, int count)
{
    // With nothing waiting, no signal goes out and the flush times stay as they were.
    if (messages.isEmpty() && dl_statuses.isEmpty() && station_statuses.isEmpty() && station_writes.isEmpty()
        && devices.isEmpty())
        return;
    if (title)
        log_operator(_logger(), DEBUG) << title << count;
    // take() stamps empty batches too, so all five ages restart together.
    SaveSet set;
    // A device's state never reaches storage ahead of the messages that made it: both are in
    // this set, and storage writes the messages first.
    set.messages = messages.take();
    set.dl_statuses = dl_statuses.take();
    set.station_statuses = station_statuses.take();
    set.station_writes = station_writes.take();
    set.devices = devices.take();
    emit due(set);
}
