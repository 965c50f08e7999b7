// Which station serves a device, chosen from the device's per-station states (bs_data).
// All choices first find the newest contact over the stations that count, close when that
// contact is older than the window, and then pick among the stations heard within the
// window before it. Pure functions of the model and the clock.
#include <limits>

#include "clock.h"
#include "vantri_dev_model.h"

namespace {

using bs_state = vantri_dev_model::bs_state;

// Minimum gain of the best-SNR station over the best-rated one, and how recent its last
// successful downlink must be, for SNR to win over rating.
constexpr float kSnrBeatsRatingDb = 3.0f;
constexpr qint64 kSnrStationDlRecencySecs = 604800;  // 7 days

QDateTime epoch()
{
    return QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
}

// Whole seconds from `from` to `to`; 0 when either is invalid.
qint64 ageSecs(const QDateTime& from, const QDateTime& to)
{
    return from.secsTo(to);
}

// The stations heard within the window before the newest contact, in ascending id order;
// `gateOpen` false when the newest contact itself is older than the window.
struct Candidates {
    bool gateOpen = false;
    QDateTime newestContact;
    QList<const bs_state*> stations;
};

Candidates findCandidates(const QMap<quint32, bs_state>& bsData, quint32 minutes,
                          const QList<quint32>& excluded, const QDateTime& now)
{
    Candidates result;
    const qint64 window = static_cast<qint64>(minutes) * 60;

    result.newestContact = epoch();
    for (auto it = bsData.constBegin(); it != bsData.constEnd(); ++it) {
        const bs_state& st = it.value();
        if (excluded.contains(it.key()) || st.bs_id == 0 || !st.last_hb_ts.isValid())
            continue;
        if (result.newestContact < st.last_hb_ts)
            result.newestContact = st.last_hb_ts;
    }

    if (ageSecs(result.newestContact, now) > window)
        return result;
    result.gateOpen = true;

    for (auto it = bsData.constBegin(); it != bsData.constEnd(); ++it) {
        if (excluded.contains(it.key()))
            continue;
        if (ageSecs(it.value().last_hb_ts, result.newestContact) < window)
            result.stations.append(&it.value());
    }
    return result;
}

} // namespace

quint32 vantri_dev_model::calc_work_bs_for_device(quint32 minutes, float& snr,
                                                  const QList<quint32>& excluded) const
{
    const QDateTime now = tarvex::Clock::nowUtc();
    const Candidates c = findCandidates(bs_data, minutes, excluded, now);
    if (!c.gateOpen)
        return 0;
    const qint64 window = static_cast<qint64>(minutes) * 60;

    int bestSnr = 0;
    quint32 snrStation = 0;
    quint32 bestRating = 0;
    quint32 ratedStation = 0;
    for (const bs_state* st : c.stations) {
        if (st->aver_snr > static_cast<float>(bestSnr)) {
            bestSnr = static_cast<int>(st->aver_snr);
            snrStation = st->bs_id;
        }
        if (st->rating > bestRating && ageSecs(st->last_success_dl_ts, now) < window) {
            bestRating = st->rating;
            ratedStation = st->bs_id;
        }
    }
    snr = static_cast<float>(bestSnr);

    const bs_state snrState = bs_data.value(snrStation);
    const bs_state ratedState = bs_data.value(ratedStation);
    if (ratedState.rating <= snrState.rating)
        return snrStation;

    const float gain = static_cast<float>(bestSnr) - ratedState.aver_snr;
    if (gain >= kSnrBeatsRatingDb
        && ageSecs(snrState.last_success_dl_ts, c.newestContact) < kSnrStationDlRecencySecs)
        return snrStation;

    snr = ratedState.aver_snr;
    return ratedStation;
}

quint32 vantri_dev_model::calc_work_bs_for_device_byRSSI(quint32 minutes, float& rssi,
                                                         const QList<quint32>& excluded) const
{
    const Candidates c = findCandidates(bs_data, minutes, excluded, tarvex::Clock::nowUtc());
    if (!c.gateOpen)
        return 0;

    int best = -200;
    quint32 bestStation = 0;
    for (const bs_state* st : c.stations) {
        if (st->aver_rssi > static_cast<float>(best)) {
            best = static_cast<int>(st->aver_rssi);
            bestStation = st->bs_id;
        }
    }
    rssi = static_cast<float>(best);
    return bestStation;
}

quint32 vantri_dev_model::calc_work_bs_for_device_by2SNR(quint32 minutes, float& metric,
                                                         const QList<quint32>& excluded) const
{
    const Candidates c = findCandidates(bs_data, minutes, excluded, tarvex::Clock::nowUtc());
    if (!c.gateOpen)
        return 0;

    // Devices that listen also count how well they hear the station.
    const bool listens = prot_model.dl_mode == vantri_mode_t::DRX || prot_model.dl_mode == vantri_mode_t::CRX;
    int best = 0;
    quint32 bestStation = 0;
    for (const bs_state* st : c.stations) {
        int m = static_cast<int>(st->aver_snr);
        if (listens)
            m = static_cast<int>(static_cast<float>(m) + st->aver_dl_nsnr);
        if (best < m) {
            best = m;
            bestStation = st->bs_id;
        }
    }
    metric = static_cast<float>(best);
    return bestStation;
}

QDateTime vantri_dev_model::calc_last_success_dl_time(bool success) const
{
    QDateTime newest = epoch();
    for (auto it = bs_data.constBegin(); it != bs_data.constEnd(); ++it) {
        const bs_state& st = it.value();
        if (st.bs_id == 0)
            continue;
        const QDateTime& ts = success ? st.last_success_dl_ts : st.last_unsuccess_dl_ts;
        if (!ts.isValid())
            continue;
        const qint64 secs = ts.toSecsSinceEpoch();
        if (secs < 0 || secs >= static_cast<qint64>(std::numeric_limits<quint32>::max()))
            continue;
        if (newest < ts)
            newest = ts;
    }
    return newest;
}
