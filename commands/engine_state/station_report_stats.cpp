/*
 * Adds each uplink to its modem's running sums, creating the entry on the modem's first uplink.
 */
#include "station_report_stats.h"

#include "signal_summary.h"

int fill_unique_modems(const std::vector<ultr_model>& messages, modem_stats& stats)
{
    int unique = 0;
    for (const ultr_model& m : messages) {
        modem_stat& s = stats[m.modem_id];
        ++s.uplinks;
        s.snr_sum += m.snr;
        s.nsnr_sum += normalisedSnr(m.phy, m.snr);
        // Strictly later only: at equal times the uplink listed first keeps its phy.
        if (s.last_ul_ts.secsTo(m.time_detected) > 0) {
            s.last_phy = m.phy;
            s.last_ul_ts = m.time_detected;
        }
        if (m.type == EntryType::UL_Uniq) {
            ++s.uniq_uplinks;
            ++unique;
        }
    }
    return unique;
}
