#pragma once
// StationHeartbeats: how a heartbeat and an operator's write change a live station model.
// A heartbeat brings the station's radio state and statistics, but never the settings only
// the operator writes (time zone, address, comment, access and client relations) nor a
// zero position; the busyness columns of its hour and day statistics carry the engine's
// running averages over all stations' minute figures.
//
// Invariants: the averages move only with heartbeats of known stations, one step each.
#include "bs_model.h"

class StationHeartbeats {
public:
    // The model that replaces `live` after heartbeat `hb`; moves the averages.
    bs_model merge(const bs_model& live, const bs_model& hb);
    // The operator's write of the settings a heartbeat never changes.
    static void applyOperatorWrite(bs_model& live, const bs_model& write);

    float averBusynessHour() const { return aver_busyness_hour; }
    float averBusynessDay() const { return aver_busyness_day; }

private:
    void stampBusyness(bs_model& m);

    float aver_busyness_hour = 0.0f;
    float aver_busyness_day = 0.0f;
};
