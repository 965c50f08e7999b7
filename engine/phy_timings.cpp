/*
 * Looks up device timings by phy, where each entry pairs a normal and a shortened value and the
 * table set picks one. A caller derives the set from the retry count, then passes it to the delay
 * and listen lookups; the clear wait adds those two and caps the sum. The re-arm pause goes by bit
 * rate and takes no set.
 */
#include "phy_timings.h"

namespace phy_timings {

namespace {

struct Pair {
    quint32 normal;
    quint32 shortened;
};

quint32 pick(const Pair& p, TableSet set)
{
    return set == TableSet::Normal ? p.normal : p.shortened;
}

constexpr Pair kSlowestDelay{45000, 5900};
constexpr Pair kSlowestListen{30000, 7000};
constexpr quint32 kMaxWaitClear = 13000;

} // namespace

TableSet table_set_for_retries(qint32 dl_num_of_retries)
{
    // Higher bits are dropped first: 0x13 counts as 3 and gets the normal set, 0x16 as 6 and gets
    // the short one.
    return (dl_num_of_retries & 0xF) <= 5 ? TableSet::Normal : TableSet::Short;
}

quint32 dl_delay(vantri_phy_channel_t dl_phy, TableSet set)
{
    switch (dl_phy) {
    case DL_PSK_200: return pick({45000, 5700}, set);
    case DL_PSK_500: return pick({40000, 2280}, set);
    case DL_PSK_5000: return pick({15000, 230}, set);
    case DL_PSK_FASTDL: return pick({15000, 30}, set);
    case DL_DBPSK_50_PROT_D: return pick({45000, 5900}, set);
    case DL_DBPSK_400_PROT_D: return pick({20000, 740}, set);
    case DL_DBPSK_3200_PROT_D: return pick({2000, 95}, set);
    case DL_DBPSK_25600_PROT_D: return pick({1000, 30}, set);
    case DL_DBPSK_50_PROT_E: return pick({45000, 5900}, set);
    case DL_DBPSK_400_PROT_E: return pick({20000, 740}, set);
    case DL_DBPSK_3200_PROT_E: return pick({6000, 95}, set);
    case DL_DBPSK_25600_PROT_E: return pick({6000, 30}, set);
    default: return pick(kSlowestDelay, set);
    }
}

quint32 ul_listen_time(vantri_phy_channel_t ul_phy, TableSet set)
{
    switch (ul_phy) {
    case UL_DBPSK_400_PROT_C:
    case UL_DBPSK_400_PROT_D:
    case UL_DBPSK_400_PROT_E: return pick({5000, 1500}, set);
    case UL_PSK_500: return pick({5000, 2500}, set);
    case UL_DBPSK_3200_PROT_D:
    case UL_PSK_5000:
    case UL_DBPSK_25600_PROT_D:
    case UL_PSK_FASTDL:
    case UL_DBPSK_3200_PROT_E:
    case UL_DBPSK_25600_PROT_E: return pick({2000, 900}, set);
    default: return pick(kSlowestListen, set); // below 20, the 50 and 200 bit/s phys, unknown
    }
}

quint32 wait_clear_time(vantri_phy_channel_t dl_phy, vantri_phy_channel_t ul_phy, TableSet set)
{
    // Only the normal set can reach the cap: 45000 + 5000 becomes 13000, while the largest short
    // sum is 5900 + 7000 = 12900.
    const quint32 sum = dl_delay(dl_phy, set) + ul_listen_time(ul_phy, set);
    return sum < kMaxWaitClear ? sum : kMaxWaitClear;
}

quint32 rearm_time(vantri_phy_channel_t dl_phy)
{
    // Separate from the dl_delay table: at 25600 the pause is 15, though the shortened delay there
    // is 30.
    switch (phy_bitrate(dl_phy)) {
    case 50: return 5900;
    case 200: return 5700;
    case 400: return 740;
    case 500: return 2280;
    case 3200: return 95;
    case 5000: return 230;
    case 25600: return 15;
    case 57600: return 30;
    default: return 5900; // no bit rate: gaps and values above 33
    }
}

} // namespace phy_timings
