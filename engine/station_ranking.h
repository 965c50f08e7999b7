#pragma once
// StationRanking: the stations that hear one device, rated and ranked as the way for its
// downlinks. A station's rating rises with delivered downlinks and good signal and falls
// with lost downlinks; the ranking keeps the stations that are online, let the device's
// downlinks through, transmit on its downlink frequency and were heard within two hours of
// the newest hearing, ordered so that the best comes last.
//
// It works on the station map and downlink facts of the device's own model and asks the
// engine's live stations through the device's host (none without a host); engine thread only.
#include <QList>
#include <QtGlobal>

#include "vantri_dev_model.h"
#include "vantri_device_port.h"

class VantriDeviceHost;

class StationRanking {
public:
    using Reason = VantriDevicePort::BS_RATING_CHANGE_REASONS;
    using Error = VantriDevicePort::BS_ERRORS;

    StationRanking(vantri_dev_model& device, const VantriDeviceHost* host);

    // --- the live stations ---
    bool isOnline(quint32 bs_id) const;
    bool letsDownlinksThrough(quint32 bs_id) const;
    // As bs::dl_availability; 1 when no such station is registered.
    int downlinkAvailability(quint32 bs_id, quint32 frequency) const;
    quint32 averageBusyness(quint32 bs_id) const;

    // --- ratings; `last_dl_phy` is the phy of the last downlink handed over (it sets the cap) ---
    void increase(quint32 bs_id, Reason reason, qint32 last_dl_phy);
    // Only DL_LOST lowers a rating.
    void reduce(quint32 bs_id, Reason reason);
    // The station an operator named for a downlink gets the top rating, every other none.
    void markAsMain(quint32 bs_id);
    // Every station's rating gets its RATING_LOW step.
    void raiseLowRatings(qint32 last_dl_phy);
    // The pass over all ratings by the stations' recent uplink and downlink signal.
    void ratingPass(qint32 last_dl_phy);

    // --- a downlink's outcome and the device's signal report, for the station it went through ---
    void markDownlinkOutcome(quint32 bs_id, bool delivered);
    void takeDownlinkSignal(quint32 bs_id, float dl_snr, float noise);

    // The stations a downlink may go through, best last; empty with the reason in `err`.
    QList<vantri_dev_model::bs_state> rank(Error* err) const;

private:
    vantri_dev_model& dev;
    const VantriDeviceHost* host;
};
