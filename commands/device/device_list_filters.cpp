/*
 * Judges single devices by their station data and radio parameters; each test reads only the model
 * passed to it.
 */
#include "device_list_filters.h"

#include <cmath>

namespace device_list {

namespace {

constexpr qint32 kLastPlainRevision = 4;  // revisions 0-4 predate the ciphered protocol
constexpr qint32 kUlBandLowHz = 860000000;
constexpr qint32 kUlBandHighHz = 960000000;
constexpr qint32 kDlBandLowHz = 300000000;
constexpr qint32 kDlBandHighHz = 960000000;

bool outside(qint32 value, qint32 low, qint32 high)
{
    return value < low || value > high;
}

} // namespace

bool hasOffsetBeyond(const vantri_dev_model& device, int max_offset)
{
    const QMap<quint32, vantri_dev_model::bs_state> stations = device.visible_bs_data();
    // The comparison is strict and ignores the sign: with a maximum of 500, an offset of -500 does
    // not count and -501 does.
    for (const vantri_dev_model::bs_state& s : stations)
        if (std::fabs(s.f_offset) > double(max_offset))
            return true;
    return false;
}

quint32 workingStation(const vantri_dev_model& device)
{
    // Needed only as the call's output argument; the value is dropped.
    float metric = 0.0f;
    return device.calc_work_bs_for_device_by2SNR(kWorkBsWindowMinutes, metric, {});
}

bool hasInvalidParameters(const vantri_dev_model& device)
{
    // A negative revision does not count as old, and "WA" in capitals does not match.
    const bool oldRevisionOnWa = device.vantri_ver >= 0 && device.vantri_ver <= kLastPlainRevision
        && device.hw_type.contains(QLatin1String("wa"), Qt::CaseSensitive);
    // Both band edges are valid: an uplink at 860000000 passes, 859999999 does not. A frequency of
    // 0 lies below both bands and so marks the device invalid.
    return oldRevisionOnWa || outside(device.ul_base_freq, kUlBandLowHz, kUlBandHighHz)
        || outside(device.dl_base_freq, kDlBandLowHz, kDlBandHighHz)
        || static_cast<qint32>(device.prot_model.dl_mode) > static_cast<qint32>(vantri_mode_t::OFF);
}

} // namespace device_list
