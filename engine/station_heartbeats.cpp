/*
 * Overlays the stored settings on a copy of the heartbeat to form the new station model, and keeps
 * two running averages that all merges on this object share. An operator's write goes the other
 * way, changing the live model in place and leaving its API keys and clients alone.
 */
#include "station_heartbeats.h"

#include <cmath>

bs_model StationHeartbeats::merge(const bs_model& old, const bs_model& hb)
{
    bs_model copy = hb;
    stampBusyness(copy);
    copy.timezone = old.timezone;
    copy.timezone_offset = old.timezone_offset;
    copy.address = old.address;
    copy.comment = old.comment;
    copy.apikeys = old.apikeys;
    copy.clients = old.clients;
    copy.ul_foreigh_access = old.ul_foreigh_access;
    copy.dl_foreigh_access = old.dl_foreigh_access;
    constexpr double eps = 2.220446049250313e-16;
    // Both coordinates must be practically zero to count as no position; latitude 0 with longitude
    // 30 is accepted as it stands.
    if (std::fabs(copy.latitude) <= eps && std::fabs(copy.longitude) <= eps) {
        copy.latitude = old.latitude;
        copy.longitude = old.longitude;
        copy.gps_lasttime = old.gps_lasttime;
    }
    return copy;
}

void StationHeartbeats::applyOperatorWrite(bs_model& t, const bs_model& m)
{
    t.timezone_offset = m.timezone_offset;
    t.timezone = m.timezone;
    t.latitude = m.latitude;
    t.longitude = m.longitude;
    t.gps_lasttime = m.gps_lasttime;
    t.address = m.address;
    t.comment = m.comment;
    t.ul_foreigh_access = m.ul_foreigh_access;
    t.dl_foreigh_access = m.dl_foreigh_access;
}

void StationHeartbeats::stampBusyness(bs_model& m)
{
    // Exponential averages: the hour over sixty minute figures, the day over 24 hour figures.
    for (bs_stats& st : m.stats) {
        // Entries are handled in list order, so an hour entry includes this minute's figure only
        // if the minute entry precedes it. From zero averages, a minute figure of 60 moves the
        // hour average to 1, and an hour entry then moves the day average to about 0.042.
        if (st.period == 60) {
            st.dl_busyness = static_cast<float>(m.dl_busyness);
            aver_busyness_hour = static_cast<float>(aver_busyness_hour * 0.9833333333333333
                                                    + static_cast<double>(m.dl_busyness) * 0.016666666666666666);
        } else if (st.period == 3600) {
            st.dl_busyness = aver_busyness_hour;
            aver_busyness_day = static_cast<float>(aver_busyness_day * 0.9583333333333334
                                                   + static_cast<double>(aver_busyness_hour) * 0.041666666666666664);
        } else if (st.period == 86400) {
            st.dl_busyness = aver_busyness_day;
        }
    }
}
