#pragma once
// SaveBatches: everything the radio engine must store, collected in five batches (messages,
// downlink statuses, station statuses, clients' station writes, device parameters). Each batch
// has its own limits saying when storage must have it; whichever batch is due, the flush hands
// over all five together as one SaveSet, which storage writes in one transaction. A commit (its syncs) costs
// far more than its rows, so nothing waiting is left behind for a transaction of its own.
//
// Limits: messages are due above 5000 or, after a pass of the uplink queue, when more than
// 1000 ms old; downlink statuses above 500 or, after a pass, when more than 500 ms old;
// station statuses above 5000 or when more than 10000 ms old as a status arrives (and on the
// device tick), station writes likewise (a client's write is flushed at once by the commit it
// waits for anyway); device parameters (one model per modem, the latest) above the configured
// count or when older than the configured age, as a model arrives and on the 3000 ms device
// tick, which restarts after a flush on arrival. The ages count from the last flush.
//
// The station link's window (setWindow): its deliveries are acknowledged only once storage
// has committed what they caused, and the link asks for a flush as soon as the previous
// commit is acknowledged and deliveries wait (see StoredMark and rabbit_man_ul). The message
// and device limits then grow to what a whole window can put in them, so a flush carries
// everything that arrived during the previous commit (thousands of uplinks under load) in one
// transaction, and the limits stay only as a bound on memory.
//
// Between holdFlushes() and releaseFlushes() (one uplink's way through its device) nothing
// flushes for size or age: an uplink's application message, its packet row and its device's
// state always reach storage in one set, so a crash never stores part of them (a redelivered
// uplink is asked about by its packet row). The engine learns nothing about the outcome.
#include <QObject>
#include <QTimer>

#include "bs_model.h"
#include "dlapp_model.h"
#include "save_batch.h"
#include "save_set.h"
#include "signal_payloads.h"
#include "ultr.h"
#include "vantri_dev_model.h"

class SaveBatches : public QObject {
    Q_OBJECT
public:
    static constexpr int kMessageLimit = 5000;
    static constexpr qint64 kMessageAgeMs = 1000;
    static constexpr int kDlStatusLimit = 500;
    static constexpr qint64 kDlStatusAgeMs = 500;
    static constexpr int kStationStatusLimit = 5000;
    static constexpr qint64 kStationStatusAgeMs = 10000;
    static constexpr int kDeviceTickMs = 3000;
    // Message rows one station-link delivery adds at most in the common case: the packet's
    // row and its application message.
    static constexpr int kMessagesPerDelivery = 2;

    // The device limits come from the storage manager's settings (MAX_MAPPED_DEV_TO_SAVE,
    // MAX_MAPPED_DEV_LIVE_TIME_MSEC); values below 1 take their defaults, 1000 and 2000 ms.
    SaveBatches(int device_limit, qint64 device_age_ms);

    // The station link hands over up to `deliveries` messages before an acknowledgement: the
    // message batch holds up to kMessagesPerDelivery rows, the device batch one device, for
    // each (never less than their own limits).
    void setWindow(int deliveries);
    int messageLimit() const { return messages.limits().size; }
    int deviceLimit() const { return devices.limits().size; }

    void queueMessage(const ultr& u);
    void queueDlStatus(const dlapp_model& dl, const vantri_dev_model& dev);
    void queueStationStatus(const bs_model& m);
    // The fields a client's write named of station `m`, stored as those alone.
    void queueStationWrite(const bs_model& m, station_fields named);
    void queueDevice(const vantri_dev_model& dev);

    // The end of a pass of the uplink queue: old messages or old downlink statuses.
    void flushOldAfterPass();
    // The device tick: old device parameters, and old station statuses, which would otherwise
    // wait for the next station status however long that takes.
    void flushOldOnTick();
    // Everything that waits leaves now (the acknowledgement mark, the orderly stop).
    void flushAll();
    // A deleted station's waiting statuses and writes never reach storage.
    void dropStationStatuses(quint32 bs_id);
    // Nested; the last release makes up the size and age flushes held back meanwhile.
    void holdFlushes() { ++holds; }
    void releaseFlushes();

    QTimer& deviceTick() { return device_tick; }
    int pendingMessages() const { return messages.size(); }
    int pendingDlStatuses() const { return dl_statuses.size(); }
    int pendingStationStatuses() const { return station_statuses.size(); }
    int pendingStationWrites() const { return station_writes.size(); }
    int pendingDevices() const { return devices.size(); }

signals:
    void due(SaveSet set);

private:
    // Logs `title` (DEBUG, followed by `count`) when given, then hands over all four batches
    // in one set; nothing when all are empty.
    void handOver(const char* title, int count);

    SaveBatch<QList<ultr>> messages;
    SaveBatch<dl_status_update_t> dl_statuses;
    SaveBatch<QList<bs_model>> station_statuses;
    SaveBatch<QList<station_write>> station_writes;
    SaveBatch<dev_params_t> devices;
    const int own_message_limit;
    const int own_device_limit;
    QTimer device_tick;
    int holds = 0;
    bool device_check_held = false;
};
