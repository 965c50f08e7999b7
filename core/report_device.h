#pragma once
// What the station report reads of one device, copied from the engine's live model: no key,
// no cipher state, no client relations. Small, so that copying many devices holds the engine
// thread only briefly; the station map is shared with the engine's copy, not duplicated.
#include <QDateTime>
#include <QMap>
#include <QString>

#include "vantri_dev_model.h"

struct report_device {
    quint32 modem_id = 0;
    QString hw_type;
    QString protocol;
    vantri_phy_channel_t dl_phy = DL_PSK_200;
    vantri_phy_channel_t ul_phy = UL_DBPSK_50_PROT_D;
    vantri_mode_t dl_mode = vantri_mode_t::NRX;
    // The stations a reader sees: none while the device's station data is being cleared.
    QMap<quint32, vantri_dev_model::bs_state> bs_data;
    QDateTime last_success_dl_time;
    QDateTime last_unsuccess_dl_time;
};

report_device report_view(const vantri_dev_model& device);
