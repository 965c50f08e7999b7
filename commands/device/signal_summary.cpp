/*
 * Averages a list of uplinks into one summary and renders it as JSON; each SNR is first shifted by
 * its phy's reduction against UL_DBPSK_50_PROT_D.
 */
#include "signal_summary.h"

#include <QJsonValue>
#include <cmath>

namespace {

QJsonValue finiteOrNull(float value)
{
    // JSON has no NaN or infinity, and one such uplink is enough to spoil a mean.
    return std::isfinite(value) ? QJsonValue(double(value)) : QJsonValue(QJsonValue::Null);
}

} // namespace

float normalisedSnr(vantri_phy_channel_t phy, float snr)
{
    return phy_snr_reduction(phy, UL_DBPSK_50_PROT_D) + snr;
}

signal_summary summariseSignal(const std::vector<ultr_model>& uplinks)
{
    signal_summary s;
    // Leaves before the divisions below, which would be 0/0 here.
    if (uplinks.empty())
        return s;
    float nsnrSum = 0.0f;
    float rssiSum = 0.0f;
    for (const ultr_model& u : uplinks) {
        nsnrSum += normalisedSnr(u.phy, u.snr);
        rssiSum += u.rssi;
    }
    s.total = int(uplinks.size());
    s.aver_nsnr = nsnrSum / float(s.total);
    s.aver_rssi = rssiSum / float(s.total);
    return s;
}

QJsonObject toJson(const signal_summary& summary)
{
    QJsonObject o;
    if (summary.total == 0)
        return o;
    o.insert(QStringLiteral("total"), summary.total);
    o.insert(QStringLiteral("aver_nsnr"), finiteOrNull(summary.aver_nsnr));
    o.insert(QStringLiteral("aver_rssi"), finiteOrNull(summary.aver_rssi));
    return o;
}
