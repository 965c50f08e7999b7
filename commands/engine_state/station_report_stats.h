#pragma once
// The per-modem statistics of the station report: what the uplinks of the period say about
// each modem (counts, SNR sums, the phy of its newest uplink), later completed by the
// analysis with the serving station's levels and the device's downlink times. Pure values,
// safe on any thread.
#include <QDateTime>
#include <QMap>
#include <vector>

#include "ultr_model.h"

struct modem_stat {
    quint32 uplinks = 0;        // every kind read
    quint32 uniq_uplinks = 0;   // of them UL_Uniq
    float snr_sum = 0.0f;
    float nsnr_sum = 0.0f;      // normalised to 50 bit/s
    float work_bs_snr = 0.0f;   // serving station's aver_snr in the device's station data
    float work_bs_dl_nsnr = 0.0f;
    qint32 last_phy = 0;        // phy of the newest uplink
    QDateTime last_success_dl_ts;
    QDateTime last_unsuccess_dl_ts;
    QDateTime last_ul_ts = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);

    // Means over the modem's uplinks (not a number when it has none).
    float aver_snr() const { return snr_sum / float(uplinks); }
    float aver_nsnr() const { return nsnr_sum / float(uplinks); }
};

using modem_stats = QMap<quint32, modem_stat>;

// Adds every uplink to the statistics of its modem, in list order; returns the number of
// UL_Uniq uplinks among them. A phy without a bit rate gains nothing in the normalised SNR.
int fill_unique_modems(const std::vector<ultr_model>& messages, modem_stats& stats);
