#pragma once
// SaveSet: everything the radio engine hands to storage in one flush: messages (radio packet
// rows, application messages, downlink rows), downlink statuses, station statuses, the fields
// clients wrote of stations, and device states. Storage writes one set in one transaction, so
// an uplink's rows and its device's state are committed together, and one commit carries
// whatever a whole acknowledgement window let in. A station's status is stored as what its
// heartbeats report, a station write as the fields it named (station_fields.h): neither puts
// back what the other wrote. Queued between threads under the meta-type name "SaveSet".
#include <QList>
#include <QMetaType>

#include "bs_model.h"
#include "signal_payloads.h"
#include "station_fields.h"
#include "ultr.h"

// The fields a write named of one station, with their values in `station` (the station as the
// engine holds it once the write is applied; the whole of it makes a station not stored yet).
struct station_write {
    bs_model station;
    station_fields named = 0;
};

struct SaveSet {
    QList<ultr> messages;          // in arrival order
    dl_status_update_t dl_statuses; // in arrival order
    QList<bs_model> station_statuses; // in arrival order
    QList<station_write> station_writes; // in arrival order, after the statuses
    dev_params_t devices;          // the latest state per modem

    int size() const
    {
        return messages.size() + dl_statuses.size() + station_statuses.size() + station_writes.size() + devices.size();
    }
    bool isEmpty() const { return size() == 0; }
};

Q_DECLARE_METATYPE(SaveSet)
