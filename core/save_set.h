#pragma once
// SaveSet: everything the radio engine hands to storage in one flush: messages (radio packet
// rows, application messages, downlink rows), downlink statuses, station statuses and device
// states. Storage writes one set in one transaction, so an uplink's rows and its device's
// state are committed together, and one commit carries whatever a whole acknowledgement
// window let in. Queued between threads under the meta-type name "SaveSet".
#include <QList>
#include <QMetaType>

#include "bs_model.h"
#include "signal_payloads.h"
#include "ultr.h"

struct SaveSet {
    QList<ultr> messages;          // in arrival order
    dl_status_update_t dl_statuses; // in arrival order
    QList<bs_model> station_statuses; // in arrival order
    dev_params_t devices;          // the latest state per modem

    int size() const { return messages.size() + dl_statuses.size() + station_statuses.size() + devices.size(); }
    bool isEmpty() const { return size() == 0; }
};

Q_DECLARE_METATYPE(SaveSet)
