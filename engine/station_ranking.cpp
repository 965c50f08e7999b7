/*
 * Keeps a rating per station in the device's own map and turns that map into an ordered list for a
 * downlink. raiseLowRatings() and ratingPass() work through increase(), which applies the
 * eligibility checks and the cap, while markAsMain() overwrites ratings directly. rank() combines
 * the ratings with the signal averages, the downlink one coming from takeDownlinkSignal(), and
 * looks the live stations up through the host on each call.
 */
#include "station_ranking.h"

#include <algorithm>
#include <cmath>

#include "bs.h"
#include "clock.h"
#include "logger.h"
#include "phy.h"
#include "vantri_device_host.h"

using bs_state = vantri_dev_model::bs_state;

namespace {

bool bySnr(const bs_state& a, const bs_state& b)
{
    return a.aver_snr < b.aver_snr;
}

bool byDownlinkSnr(const bs_state& a, const bs_state& b)
{
    return a.aver_dl_nsnr < b.aver_dl_nsnr;
}

bool byRating(const bs_state& a, const bs_state& b)
{
    return a.rating < b.rating;
}

} // namespace

StationRanking::StationRanking(vantri_dev_model& device, const VantriDeviceHost* host_) : dev(device), host(host_)
{
}

// ---------------------------------------------------------------- the live stations

bool StationRanking::isOnline(quint32 bs_id) const
{
    auto station = host ? host->findStation(bs_id) : nullptr;
    return station && station->is_online();
}

bool StationRanking::letsDownlinksThrough(quint32 bs_id) const
{
    auto station = host ? host->findStation(bs_id) : nullptr;
    return station && station->lets_downlinks_of(&dev);
}

int StationRanking::downlinkAvailability(quint32 bs_id, quint32 freq) const
{
    auto station = host ? host->findStation(bs_id) : nullptr;
    // Callers take 0 as able to transmit, so the 1 for an unknown station shuts it out.
    return station ? station->dl_availability(freq) : 1;
}

quint32 StationRanking::averageBusyness(quint32 bs_id) const
{
    auto station = host ? host->findStation(bs_id) : nullptr;
    return station ? static_cast<quint32>(station->get_model().dl_aver_busyness) : 0;
}

// ---------------------------------------------------------------- ratings

void StationRanking::increase(quint32 bs_id, Reason reason, qint32 last_dl_phy)
{
    if (!isOnline(bs_id) || !letsDownlinksThrough(bs_id)
        || downlinkAvailability(bs_id, static_cast<quint32>(dev.dl_base_freq)) != 0)
        return;
    // Rejected before the map is indexed, because operator[] would create an entry for the
    // station. The comparison relies on RATING_LOW being the highest reason handled below.
    if (reason == VantriDevicePort::DL_LOST || reason > VantriDevicePort::RATING_LOW)
        return;
    bs_state& st = dev.bs_data[bs_id];
    st.bs_id = bs_id;
    switch (reason) {
    case VantriDevicePort::DL_DELIVERED:
        st.rating += 100;
        break;
    case VantriDevicePort::UL_SNR_GOOD:
        st.rating += 10;
        break;
    case VantriDevicePort::UL_SNR_HIGH:
    case VantriDevicePort::UL_SNR_BEST:
    case VantriDevicePort::DL_SNR_BEST:
        st.rating += 20;
        break;
    case VantriDevicePort::RATING_LOW:
        // Lifts only ratings below 100: 90 becomes 110, while 100 stays.
        if (st.rating <= 99)
            st.rating += 20;
        break;
    default:
        break;
    }
    const auto phy = static_cast<vantri_phy_channel_t>(last_dl_phy);
    // The cap also cuts a rating earned earlier: a station at 600 drops to 400 at its next
    // accepted increase if the last downlink used a phy above 33 or a bitrate below 5000.
    const quint32 cap = (last_dl_phy > 33 || phy_bitrate(phy) <= 4999) ? 400 : 600;
    if (st.rating > cap)
        st.rating = cap;
}

void StationRanking::reduce(quint32 bs_id, Reason reason)
{
    if (reason != VantriDevicePort::DL_LOST)
        return;
    bs_state& st = dev.bs_data[bs_id];
    st.bs_id = bs_id;
    // A station with no recorded success counts as 0 seconds and loses 100; one whose last success
    // is 601 seconds old loses 200. The subtraction stops at zero, so 150 less 200 gives 0.
    const qint64 d = st.last_success_dl_ts.isValid() ? st.last_success_dl_ts.secsTo(tarvex::Clock::nowUtc()) : 0;
    const quint32 step = d <= 600 ? 100 : 200;
    st.rating = st.rating < step ? 0 : st.rating - step;
}

void StationRanking::markAsMain(quint32 bs_id)
{
    // Touches existing entries only: if the named station has none, every rating becomes 0 and no
    // entry is added.
    for (auto it = dev.bs_data.begin(); it != dev.bs_data.end(); ++it)
        it->rating = it.key() == bs_id ? 600 : 0;
    log_operator(_logger(), INFORM) << QString("Marked one BS as main, ID:%1, BS:%2").arg(dev.modem_id).arg(bs_id);
}

void StationRanking::raiseLowRatings(qint32 last_dl_phy)
{
    const QList<quint32> ids = dev.bs_data.keys();
    for (quint32 id : ids)
        increase(id, VantriDevicePort::RATING_LOW, last_dl_phy);
}

void StationRanking::ratingPass(qint32 last_dl_phy)
{
    const QDateTime limit = tarvex::Clock::nowUtc().addSecs(-60);
    // The bests start at 0 and are compared strictly, so a station whose average is zero or
    // negative is never best, and the first of equals wins.
    quint32 bestUl = 0, bestDl = 0;
    bool haveUl = false, haveDl = false;
    float bestUlSnr = 0.0f, bestDlSnr = 0.0f;
    const QList<quint32> ids = dev.bs_data.keys();
    for (quint32 id : ids) {
        const bs_state st = dev.bs_data.value(id);
        if (!st.last_hb_ts.isValid() || st.last_hb_ts < limit)
            continue;
        // The steps add up: a recently heard station with an average of 45 that is best in both
        // directions gains 20 + 20 + 20, up to the cap. An average of exactly 40 earns 10, and
        // exactly 25 earns nothing here.
        if (st.aver_snr > 40)
            increase(id, VantriDevicePort::UL_SNR_HIGH, last_dl_phy);
        else if (st.aver_snr > 25)
            increase(id, VantriDevicePort::UL_SNR_GOOD, last_dl_phy);
        if (st.aver_snr > bestUlSnr) {
            bestUlSnr = st.aver_snr;
            bestUl = id;
            haveUl = true;
        }
        if (st.aver_dl_nsnr > bestDlSnr) {
            bestDlSnr = st.aver_dl_nsnr;
            bestDl = id;
            haveDl = true;
        }
    }
    if (haveUl)
        increase(bestUl, VantriDevicePort::UL_SNR_BEST, last_dl_phy);
    if (haveDl)
        increase(bestDl, VantriDevicePort::DL_SNR_BEST, last_dl_phy);
}

// ---------------------------------------------------------------- downlink outcome and signal

void StationRanking::markDownlinkOutcome(quint32 bs_id, bool delivered)
{
    // Uses find() so that an unknown station gets no entry; the device-wide times then stay
    // unchanged too.
    auto it = dev.bs_data.find(bs_id);
    if (it == dev.bs_data.end())
        return;
    const QDateTime now = tarvex::Clock::nowUtc();
    if (delivered) {
        it->last_success_dl_ts = now;
        dev.last_success_dl_time = now;
    } else {
        it->last_unsuccess_dl_ts = now;
        dev.last_unsuccess_dl_time = now;
    }
}

void StationRanking::takeDownlinkSignal(quint32 bs_id, float dl_snr, float noise)
{
    auto it = dev.bs_data.find(bs_id);
    if (it == dev.bs_data.end())
        return;
    dev.last_dl_snr = dl_snr;
    // Adds the bitrate's ratio to a reference, in decibels, so that readings at different bitrates
    // can share one average. At a bitrate of 5000 and version 5 the ratio is 100, which adds 20,
    // so an SNR of 5 becomes 25.
    const double r = phy_bitrate(dev.prot_model.dl_phy) / (dev.vantri_ver < 5 ? 200.0 : 50.0);
    const float n = static_cast<float>(10.0f * std::log10(static_cast<float>(r))) + dl_snr;
    // Zero stands for no reading yet, so the first value is taken whole; after that, 20 followed
    // by 30 gives 23.
    if (it->aver_dl_nsnr == 0.0f)
        it->aver_dl_nsnr = n;
    else
        it->aver_dl_nsnr = static_cast<float>(0.7 * it->aver_dl_nsnr + 0.3 * n);
    if (noise != 0.0f)
        it->aver_dl_rssi = static_cast<float>(0.7 * it->aver_dl_rssi + 0.3 * (static_cast<double>(dl_snr) + noise));
}

// ---------------------------------------------------------------- ranking

QList<bs_state> StationRanking::rank(Error* err) const
{
    QList<bs_state> kept;
    QDateTime latest = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    for (const bs_state& st : dev.bs_data) {
        if (!isOnline(st.bs_id) || !letsDownlinksThrough(st.bs_id))
            continue;
        kept.append(st);
        // Taken before the downlink check, so a station that cannot transmit still sets the time
        // the others are measured against.
        if (st.last_hb_ts.isValid() && st.last_hb_ts > latest)
            latest = st.last_hb_ts;
    }
    if (kept.isEmpty()) {
        if (err)
            *err = VantriDevicePort::BS_NO_ONLINE;
        return {};
    }
    int lastCode = 0;
    QList<bs_state> withDl;
    for (const bs_state& st : kept) {
        // If no station can transmit, the code of the last one examined picks the error.
        lastCode = downlinkAvailability(st.bs_id, static_cast<quint32>(dev.dl_base_freq));
        if (lastCode == 0)
            withDl.append(st);
    }
    if (withDl.isEmpty()) {
        if (err)
            *err = lastCode == 2   ? VantriDevicePort::BS_DL_DISABLED
                 : lastCode == 3 ? VantriDevicePort::BS_NO_DL_FREQ
                                 : VantriDevicePort::BS_OTHER;
        return {};
    }
    // Measured from the newest hearing, not from now, so a device long silent keeps its stations.
    // One heard exactly 7200 seconds before the newest still counts.
    const QDateTime oldest = latest.addSecs(-7200);
    QList<bs_state> fresh;
    for (const bs_state& st : withDl)
        if (st.last_hb_ts.isValid() && st.last_hb_ts >= oldest)
            fresh.append(st);
    if (fresh.isEmpty()) {
        if (err)
            *err = VantriDevicePort::BS_ALL_STALE;
        return {};
    }
    // Later sorts outrank earlier ones, and the stable ones keep the previous order among equals:
    // rating decides, then downlink signal, then uplink SNR. Newer devices with
    // dl_messages_per_ack at 0 are ordered by uplink SNR alone, so a station rated 200 with SNR 40
    // ends up behind, and is thus preferred to, one rated 300 with SNR 10.
    std::sort(fresh.begin(), fresh.end(), bySnr);
    if (dev.vantri_ver <= 3 || dev.prot_model.dl_messages_per_ack != 0) {
        std::stable_sort(fresh.begin(), fresh.end(), byDownlinkSnr);
        std::stable_sort(fresh.begin(), fresh.end(), byRating);
    }
    if (err)
        *err = VantriDevicePort::BS_OK;
    return fresh;
}
