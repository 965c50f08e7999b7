#pragma once
// One device heartbeat, decoded from a device system packet.
#include <QDateTime>
#include <QMetaType>
#include <QtGlobal>

#include "phy.h"

struct hb_model {
    quint32 modem_id = 0;
    quint32 station_id = 0;         // station that heard the heartbeat
    QDateTime time_detected;
    QDateTime time_saved;
    float snr = 0.0f;
    float rssi = 0.0f;
    qint32 iterator = 0;
    vantri_phy_channel_t phy = DL_PSK_200;
    float voltage = 0.0f;           // supply voltage the device reports
    float temperature = 0.0f;       // temperature the device reports
    quint8 aver_ul_snr = 0;         // as the device reports it
    quint8 aver_dl_snr = 0;         // as the device reports it
    qint16 noise = 0;
    qint8 tx_pwr = 0;
};

Q_DECLARE_METATYPE(hb_model)
