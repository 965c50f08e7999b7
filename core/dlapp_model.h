#pragma once
// One application downlink request and its state, from the API or the caller integration
// to the device's acknowledgement.
#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include "downlink_placeholder.h"

struct dlapp_model {
    // 0 (not yet set) and 3 have no name; storage cleaning by range may meet them.
    enum DLAppStatus : qint32 {
        dl_queued = 1,
        dl_inprocess = 2,
        dl_success = 4,
        dl_fault = 5,
    };

    // The downlink phy of `flags` and `dl_phy` meaning "none requested".
    static constexpr qint32 no_phy = 63;

    QString tag_id;                 // UUID text without braces ("status_id" for API clients)
    quint32 modem_id = 0;
    QByteArray payload;
    quint32 station_id = 0;         // 0: the engine chooses
    quint8 flags = 0;               // bit 7 f_system, bit 6 f_ack, bits 0-5 a downlink phy (63 none)
    QDateTime posted_time;
    qint32 noise = 0;               // recorded when the downlink finished
    qint32 snr = 0;                 // recorded when the downlink finished
    qint32 frequency = 0;           // 0: the engine chooses
    DLAppStatus status = static_cast<DLAppStatus>(0);
    downlink_placeholder placeholder; // parsed where the request entered
    QString protocol;               // for "MULTIPORT" devices
    qint32 max_payload_len = 0;     // 0: the device's setting
    qint32 priority = 2;
    qint32 dl_phy = no_phy;         // requested downlink phy; 63: the device's own
};

// API status text: "dl_queued", "dl_inprocess", "dl_success", "dl_fault"; empty for others.
QString dl_status_text(dlapp_model::DLAppStatus status);

Q_DECLARE_METATYPE(dlapp_model)
Q_DECLARE_METATYPE(dlapp_model::DLAppStatus)
