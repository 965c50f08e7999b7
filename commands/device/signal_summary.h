#pragma once
// How well a set of stored uplinks was heard: how many there are, their mean SNR as if each
// had been sent at 50 bit/s, and their mean RSSI. Sums and means in single precision, in
// list order. Pure functions, safe on any thread.
#include <QJsonObject>
#include <vector>

#include "phy.h"
#include "ultr_model.h"

struct signal_summary {
    int total = 0;
    float aver_nsnr = 0.0f;  // dB at 50 bit/s
    float aver_rssi = 0.0f;  // dBm
};

// SNR of a packet at `phy` normalised to 50 bit/s: a faster phy spends less energy per bit,
// so it gains 10*log10(rate/50) dB. A phy without a bit rate gains nothing.
float normalisedSnr(vantri_phy_channel_t phy, float snr);

signal_summary summariseSignal(const std::vector<ultr_model>& uplinks);

// {"total", "aver_nsnr", "aver_rssi"}, or {} when there is no uplink; a mean that is not a
// finite number is written as null.
QJsonObject toJson(const signal_summary& summary);
