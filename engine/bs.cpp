/*
 * Follows one base station's heartbeats and answers what the station can carry. A timer runs from
 * construction: set_online restarts it, set_offline is what it fires, and both keep status,
 * status_since and the model's copies in step. The access, phy and frequency-plan checks work from
 * the model and the device, and do not look at the online status.
 */
#include "bs.h"

#include <cmath>

#include "clock.h"
#include "logger.h"
#include "vantri_dev.h"

bs::bs(StatusReport report)
    : QObject(nullptr), report_status(std::move(report)), status(2), status_since(tarvex::Clock::nowUtc())
{
    startTimer(kDefaultOfflineMs);
}

bs::bs(const bs_model& m, StatusReport report) : QObject(nullptr), report_status(std::move(report)), model(m)
{
    status = static_cast<qint32>(m.online_status);
    // Dated back by the stored duration, so a station restored after 600 s in its state goes on
    // counting from 600.
    status_since = tarvex::Clock::nowUtc().addSecs(-static_cast<qint64>(m.status_duration));
    startTimer(kOfflineMs);
}

bs::~bs()
{
    offline_timer.stop();
}

// Call once per object: a second connect would run set_offline twice per timeout.
void bs::startTimer(int intervalMs)
{
    offline_timer.setInterval(intervalMs);
    connect(&offline_timer, &QTimer::timeout, this, &bs::set_offline);
    offline_timer.start();
}

void bs::set_online()
{
    // start() on a running timer begins the interval anew, at the length the constructor chose.
    offline_timer.start();
    model.online_status = 1;
    const QDateTime now = tarvex::Clock::nowUtc();
    if (status == 1) {
        // After a clock set back the difference is negative, which the unsigned field would turn
        // into a huge duration.
        model.status_duration = static_cast<quint32>(qMax<qint64>(0, status_since.secsTo(now)));
    } else {
        status = 1;
        model.status_duration = 0;
        status_since = now;
    }
}

void bs::set_offline()
{
    model.online_status = 2;
    const QDateTime now = tarvex::Clock::nowUtc();
    if (status == 2) {
        model.status_duration = static_cast<quint32>(qMax<qint64>(0, status_since.secsTo(now)));
    } else {
        status = 2;
        model.status_duration = 0;
        status_since = now;
    }
    if (report_status)
        report_status(model);
}

int bs::dl_availability(quint32 frequency) const
{
    // Checked first: with downlinks off the answer is 2 even for a listed frequency.
    if (model.dl_status != 1)
        return 2;
    if (frequency == 0 || model.dl_base_freqs.contains(frequency))
        return 0;
    return 3;
}

namespace {

bool shareKey(const QList<QString>& a, const QList<QString>& b)
{
    for (const QString& k : a)
        if (!k.isEmpty() && b.contains(k))
            return true;
    return false;
}

} // namespace

bool bs::lets_uplinks_of(const vantri_dev_model* dev) const
{
    return model.ul_foreigh_access || (dev && shareKey(dev->apikeys, model.apikeys));
}

bool bs::lets_downlinks_of(const vantri_dev_model* dev) const
{
    return model.dl_foreigh_access || (dev && shareKey(dev->apikeys, model.apikeys));
}

// When the present phys are not both supported, *ul and *dl are left untouched. Otherwise each
// non-null one tells whether the station also carries the phy that the device's speed check leaves
// in `faster`.
bool bs::is_device_phy_supported(VantriDev& dev, bool* ul, bool* dl)
{
    const vantri_prot_model& p = dev.prot_settings();
    if (!model.ul_bitrates.contains(p.ul_phy) || !model.dl_bitrates.contains(p.dl_phy))
        return false;
    vantri_phy_channel_t faster = p.ul_phy;
    if (ul)
        *ul = dev.ul_speed_not_max(&faster) && model.ul_bitrates.contains(faster);
    faster = p.dl_phy;
    if (dl)
        *dl = dev.dl_speed_not_max(&faster) && model.dl_bitrates.contains(faster);
    return true;
}

namespace {

bool isGenerationDUplink(vantri_phy_channel_t u)
{
    const int v = static_cast<int>(u);
    return (v >= 10 && v <= 13) || v == 21 || v == 24 || v == 26 || v == 28 || v == 18 || v == 34;
}

} // namespace

// The uplink half of the plan word is its upper ten bits, the downlink half its lower six. The two
// slow phys take their uplink step from the frequency offset and return at once if it is within
// range; phys outside generation D search ul_bands. Whatever has not returned goes on to the
// downlink search.
quint16 bs::get_preferred_freq_plan(const VantriDev& dev) const
{
    const vantri_dev_model& dm = dev.model();
    const quint16 P = dm.freq_plan;
    const vantri_prot_model& p = dev.prot_settings();
    const vantri_phy_channel_t U = p.ul_phy;
    const vantri_phy_channel_t D = p.dl_phy;
    const quint32 S = model.bs_id;
    const auto it = dm.bs_data.constFind(S);
    const bool haveB = it != dm.bs_data.constEnd();

    bool haveUl = false;
    // 0x1000 and 8 together make kNoChange, so a half without a matching band keeps its part of
    // that value.
    quint16 ulHalf = 0x1000;
    const bool slowD = U == UL_DBPSK_50_PROT_D || U == UL_DBPSK_400_PROT_D;
    if (slowD && haveB) {
        const double fo = it->f_offset;
        // Converting NaN or infinity to an integer is undefined; 100000 fails the limit below
        // instead.
        const qint64 o = std::isfinite(fo) ? static_cast<qint64>(-fo) : 100000;
        if (std::llabs(o) <= 3200) {
            // Steps of 800, rounded away from zero only past a remainder of 533: f_offset -1400
            // gives q = 1, r = 600, so q becomes 2; -1300 leaves r = 500 and q = 1.
            qint64 q = o / 800;
            const qint64 r = o - 800 * q;
            if (o >= 0 && r > 533)
                ++q;
            if (o < 0 && r < -533)
                --q;
            if (static_cast<qint64>((P >> 13) & 7) == q)
                return kNoChange;
            // Bits 6 to 12 stay as the device has them: with q = 2, P = 0x1008 becomes 0x5008.
            const quint16 result = static_cast<quint16>(((q & 7) << 13) | (P & 0x1FC0) | 8);
            log_operator(_logger(), DEBUG)
                << QString("Try to switch ul from fp:%5 to fp:%6 id:%1, bs_id:%2, offset=%3, ul_width=%4")
                       .arg(dm.modem_id)
                       .arg(S)
                       .arg(fo)
                       .arg(q & 7)
                       .arg(P >> 6)
                       .arg(result >> 6);
            return result;
        }
    }
    if (!slowD && !isGenerationDUplink(U)) {
        for (const ul_and_dl_band& g : model.ul_bands) {
            if (((g.freq_plan ^ P) & 0xFFC0) == 0 || !g.bitrates.contains(U))
                continue;
            const int gw = (g.freq_plan >> 13) & 7;
            const int pw = (P >> 13) & 7;
            // Only an upward move counts: the top three bits decide, bits 6 to 11 break a tie.
            // haveB guards the reads of `it` below.
            const bool higher = gw > pw || (gw == pw && ((g.freq_plan >> 6) & 0x3F) > ((P >> 6) & 0x3F));
            if (!higher || !haveB)
                continue;
            // Level minus SNR estimates the present noise. With aver_rssi -110, aver_snr 30, band
            // noise -137 and bitrate 400: N = -140, delta = 3, E = 20.97, and 17.97 passes the
            // margin of 15.
            const float N = it->aver_rssi - it->aver_snr;
            const float delta = g.noise - N;
            const double E = it->aver_snr - 10.0 * std::log10(phy_bitrate(U) / 50.0);
            log_operator(_logger(), DEBUG)
                << QString("Try to switch ul from fp:%5 to fp:%6 id:%1, bs_id:%2, curr_noise=%3, new_band_noise=%4, "
                           "aver_snr=%7")
                       .arg(dm.modem_id)
                       .arg(S)
                       .arg(N)
                       .arg(g.noise)
                       .arg(P >> 6)
                       .arg(g.freq_plan >> 6)
                       .arg(E);
            // The search goes on after a match, so the last band that qualifies wins.
            if (E - delta >= 15.0) {
                haveUl = true;
                ulHalf = static_cast<quint16>(g.freq_plan & 0xFFC0);
            }
        }
    }
    bool haveDl = false;
    quint16 dlHalf = 8;
    for (const ul_and_dl_band& g : model.dl_bands) {
        if (((g.freq_plan ^ P) & 0x3F) == 0 || !g.bitrates.contains(D))
            continue;
        log_operator(_logger(), DEBUG) << QString("Try to switch dl from fp:%3 to fp:%4 id:%1, bs_id:%2, dl_phy:%5")
                                              .arg(dm.modem_id)
                                              .arg(S)
                                              .arg(P & 0x3F)
                                              .arg(g.freq_plan & 0x3F)
                                              .arg(static_cast<int>(D));
        // Refused only if both fields are lower: from 0x12, 0x01 is skipped but 0x03 is taken. The
        // last match wins here too.
        const bool lower = ((g.freq_plan >> 4) & 3) < ((P >> 4) & 3) && (g.freq_plan & 7) < (P & 7);
        if (lower)
            continue;
        haveDl = true;
        dlHalf = static_cast<quint16>(g.freq_plan & 0x3F);
    }
    if (!haveUl && !haveDl)
        return kNoChange;
    return static_cast<quint16>(ulHalf | dlHalf);
}
