#include "save_batches.h"

namespace {

constexpr int kDefaultDeviceLimit = 1000;
constexpr qint64 kDefaultDeviceAgeMs = 2000;

} // namespace

SaveBatches::SaveBatches(int device_limit, qint64 device_age_ms)
    : messages({kMessageLimit, kMessageAgeMs, "Emit Save messages batch:", "Emit Save messages:"},
               [this](const QList<ultr>& b) { emit messagesDue(b); }),
      dl_statuses({kDlStatusLimit, kDlStatusAgeMs, "Emit dlapp status change batch:", "Emit dlapp status change batch:"},
                  [this](const dl_status_update_t& b) { emit dlStatusesDue(b); }),
      station_statuses({kStationStatusLimit, kStationStatusAgeMs, "Emit bs status change batch:",
                        "Emit bs status change batch:"},
                       [this](const QList<bs_model>& b) { emit stationStatusesDue(b); }),
      devices({device_limit > 0 ? device_limit : kDefaultDeviceLimit,
               device_age_ms > 0 ? device_age_ms : kDefaultDeviceAgeMs},
              [this](const dev_params_t& b) {
                  // A device's state never reaches storage ahead of the messages that made it:
                  // after a crash the messages are redelivered to the state before them.
                  messages.flush();
                  emit devicesDue(b);
              })
{
    device_tick.setInterval(kDeviceTickMs);
}

void SaveBatches::queueMessage(const ultr& u)
{
    if (holds > 0)
        messages.add(u);
    else
        messages.append(u);
}

void SaveBatches::queueDlStatus(const dlapp_model& dl, const vantri_dev_model& dev)
{
    dl_statuses.append(qMakePair(dl, dev));
}

void SaveBatches::queueStationStatus(const bs_model& m)
{
    if (!station_statuses.append(m))
        station_statuses.flushIfOld();
}

void SaveBatches::queueDevice(const vantri_dev_model& dev)
{
    if (holds > 0) {
        devices.add(dev.modem_id, dev);
        device_check_held = true;
        return;
    }
    if (devices.put(dev.modem_id, dev) || devices.flushIfOld())
        device_tick.start();  // the next tick comes a whole period later
}

void SaveBatches::releaseFlushes()
{
    if (holds == 0 || --holds > 0)
        return;
    messages.flushIfFull();
    if (!device_check_held)
        return;
    device_check_held = false;
    if (devices.flushIfFull() || devices.flushIfOld())
        device_tick.start();
}

void SaveBatches::flushOldAfterPass()
{
    messages.flushIfOld();
    dl_statuses.flushIfOld();
}

void SaveBatches::flushOldOnTick()
{
    devices.flushIfOld();
    station_statuses.flushIfOld();
}

void SaveBatches::flushAll()
{
    messages.flush();
    dl_statuses.flush();
    station_statuses.flush();
    devices.flush();
}

void SaveBatches::dropStationStatuses(quint32 bs_id)
{
    station_statuses.removeIf([bs_id](const bs_model& m) { return m.bs_id == bs_id; });
}
