#pragma once
// The station report analysis: from the per-modem statistics of a period and copies of the
// engine's device models it finds each device's serving station, decides which devices are
// attached to the requested stations (or, in whitelist mode, which are good enough), sums
// signal levels per phy, station and hardware type, raises alarms and builds the report.
// Pure computation over its inputs (clock aside): no storage, no engine, no log line; safe
// on any thread. Every order that the report shows is stable (see the sort below).
#include <QJsonDocument>
#include <QJsonObject>
#include <vector>

#include "report_device.h"
#include "signal_payloads.h"
#include "station_report_stats.h"
#include "vantri_dev_model.h"

// What the command gathered, besides the statistics and the device models.
struct station_report_input {
    QJsonObject data;          // the command's parameters
    std::vector<int> bs_ids;   // requested stations (empty: none requested)
    int total_uplinks = 0;     // uplinks read
    int uniq_uplinks = 0;      // of them UL_Uniq
    int hours = 0;             // length of the period
};

// How a device's serving station is chosen, and what its metric is.
enum class serving_test {
    snr,       // vantri_dev_model::calc_work_bs_for_device: the chosen station's mean SNR
    rssi,      // calc_work_bs_for_device_byRSSI: its mean RSSI
    two_way,   // calc_work_bs_for_device_by2SNR: uplink plus downlink SNR
};

// The serving station of `device` by `test` (0: none heard within the window); `metric` is
// written as the test writes it.
quint32 serving_station(const vantri_dev_model& device, serving_test test, quint32 minutes, float& metric,
                        const QList<quint32>& excluded);

// Orders devices by the metric of their serving station over the last 1,440 minutes,
// lowest first. Stable: equal metrics keep ascending serving-station id, and equal
// stations the order the list had (ascending modem id in the report). A device no station
// heard has station 0 and metric 0.
void sort_devices_by_serving_station(std::vector<const report_device*>& devices, serving_test test);
void sort_devices_by_snr_and_bs_id(std::vector<const report_device*>& devices);
void sort_devices_by_rssi_and_bs_id(std::vector<const report_device*>& devices);
void sort_devices_by_2snr_and_bs_id(std::vector<const report_device*>& devices);

// The report document. `devices` are the engine's views of the modems of `stats`, in
// ascending modem id (modems it does not hold are missing); `stats` is changed in place
// (detached and filtered modems are removed, serving-station levels and downlink times
// filled in).
QJsonDocument build_report(const std::vector<report_device>& devices, const station_report_input& input,
                           modem_stats& stats);
// The same from whole device models.
QJsonDocument build_report(const dev_params_t& devices, const station_report_input& input, modem_stats& stats);
