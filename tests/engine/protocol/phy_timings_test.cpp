// Phy timing tables and the retry limit that chooses between them.
#include <gtest/gtest.h>

#include "phy_timings.h"
#include "prot_test_support.h"

using namespace phy_timings;
using namespace prottest;

TEST(PhyTimings, TableEntries)
{
    struct Row {
        const char* name;
        vantri_phy_channel_t phy;
        quint32 normal;
        quint32 shortened;
    };
    const Row delays[] = {
        {"psk200", DL_PSK_200, 45000, 5700},     {"psk500", DL_PSK_500, 40000, 2280},
        {"psk5000", DL_PSK_5000, 15000, 230},    {"fastdl", DL_PSK_FASTDL, 15000, 30},
        {"d50", DL_DBPSK_50_PROT_D, 45000, 5900}, {"d400", DL_DBPSK_400_PROT_D, 20000, 740},
        {"d3200", DL_DBPSK_3200_PROT_D, 2000, 95}, {"d25600", DL_DBPSK_25600_PROT_D, 1000, 30},
        {"e3200", DL_DBPSK_3200_PROT_E, 6000, 95}, {"e25600", DL_DBPSK_25600_PROT_E, 6000, 30},
        // Not a downlink phy: the slowest entry.
        {"uplink phy", UL_DBPSK_3200_PROT_D, 45000, 5900},
    };
    // Each phy is read from both table sets, so a value placed in the wrong set or row shows up
    // under the row's name.
    for (const auto& r : delays) {
        EXPECT_EQ(dl_delay(r.phy, TableSet::Normal), r.normal) << r.name;
        EXPECT_EQ(dl_delay(r.phy, TableSet::Short), r.shortened) << r.name;
    }
    // A downlink value and the carrier get 30000 and 7000, the same as the slowest uplinks. d400
    // and psk500 share the normal time of 5000 but differ in the short set, 1500 against 2500.
    const Row listens[] = {
        {"downlink value", DL_PSK_500, 30000, 7000},  {"c50", UL_DBPSK_50_PROT_C, 30000, 7000},
        {"psk200", UL_PSK_200, 30000, 7000},           {"d400", UL_DBPSK_400_PROT_D, 5000, 1500},
        {"psk500", UL_PSK_500, 5000, 2500},            {"d3200", UL_DBPSK_3200_PROT_D, 2000, 900},
        {"fastdl", UL_PSK_FASTDL, 2000, 900},           {"e50", UL_DBPSK_50_PROT_E, 30000, 7000},
        {"e25600", UL_DBPSK_25600_PROT_E, 2000, 900}, {"carrier", UL_CARRIER, 30000, 7000},
    };
    for (const auto& r : listens) {
        EXPECT_EQ(ul_listen_time(r.phy, TableSet::Normal), r.normal) << r.name;
        EXPECT_EQ(ul_listen_time(r.phy, TableSet::Short), r.shortened) << r.name;
    }
}

TEST(PhyTimings, RearmByBitRate)
{
    // Most values equal the short downlink delay of the same phy, such as 5700 for psk200. The
    // 25600 phy of PROT_D differs: 15 here against 30 there. Values that are no downlink phy, like
    // 5 and OSC_CAL, get the slowest time, 5900.
    const std::pair<vantri_phy_channel_t, quint32> rows[] = {
        {DL_DBPSK_50_PROT_E, 5900}, {DL_PSK_200, 5700},        {DL_DBPSK_400_PROT_D, 740},
        {DL_PSK_500, 2280},         {DL_DBPSK_3200_PROT_E, 95}, {DL_PSK_5000, 230},
        {DL_DBPSK_25600_PROT_D, 15}, {DL_PSK_FASTDL, 30},       {static_cast<vantri_phy_channel_t>(5), 5900},
        {OSC_CAL, 5900},
    };
    for (const auto& r : rows)
        EXPECT_EQ(rearm_time(r.first), r.second) << r.first;
}

TEST(PhyTimings, TableSetFollowsBaseRetries)
{
    EXPECT_EQ(table_set_for_retries(0), TableSet::Normal);
    EXPECT_EQ(table_set_for_retries(5), TableSet::Normal);
    // 0x25 is 37 as a whole number but still selects Normal, so the high digit is left out and the
    // low digit 5 decides. The switch to Short lies between 5 and 6.
    EXPECT_EQ(table_set_for_retries(0x25), TableSet::Normal);
    EXPECT_EQ(table_set_for_retries(6), TableSet::Short);
    EXPECT_EQ(table_set_for_retries(0x1F), TableSet::Short);
}

class EngineTimings : public ProtTest {};

TEST_F(EngineTimings, WorkedExamples)
{
    struct Row {
        const char* name;
        qint32 retries;
        vantri_phy_channel_t dl;
        vantri_phy_channel_t ul;
        quint32 ackTimeout;
        quint32 pause;
    };
    // The time-out is the downlink delay plus the uplink listen time: 2000 + 2000 = 4000, in the
    // short set 95 + 900 = 995, and for the slow defaults 45000 + 30000 = 75000. The pause equals
    // that sum in the first two rows and stops at 13000 in the third.
    const Row rows[] = {
        {"3200/3200 normal", 3, DL_DBPSK_3200_PROT_D, UL_DBPSK_3200_PROT_D, 4000, 4000},
        {"3200/3200 short", 6, DL_DBPSK_3200_PROT_D, UL_DBPSK_3200_PROT_D, 995, 995},
        {"defaults, pause capped", 3, DL_PSK_200, UL_DBPSK_50_PROT_D, 75000, 13000},
    };
    for (const auto& r : rows) {
        auto* m = prot->mutable_model();
        // The retry count selects the table set for the delays below, which is why 3 and 6 give
        // different times for the same phys.
        m->dl_num_of_retries = r.retries;
        m->dl_phy = r.dl;
        m->ul_phy = r.ul;
        EXPECT_EQ(prot->VANTRI_PhyToDL_Delay(r.dl) + prot->VANTRI_PhyToUL_ListenTime(r.ul), r.ackTimeout) << r.name;
        // Takes no phy argument and works from the model, so both phys must be stored there first.
        EXPECT_EQ(prot->VANTRI_PhyToWaitClearTime(), r.pause) << r.name;
    }
}

TEST_F(EngineTimings, RetryLimitGrowsOnlyWhenBothPhysAreFast)
{
    struct Row {
        const char* name;
        vantri_phy_channel_t ul;
        vantri_phy_channel_t dl;
        quint8 limit;
    };
    // A 400 uplink or a PSK_500 downlink is not fast enough, and neither is the carrier value; one
    // slow side keeps the limit at 3.
    const Row rows[] = {
        {"slow both", UL_DBPSK_50_PROT_D, DL_PSK_200, 3},
        {"fast both", UL_DBPSK_3200_PROT_D, DL_DBPSK_3200_PROT_D, 5},
        {"fast uplink only", UL_DBPSK_3200_PROT_D, DL_PSK_500, 3},
        {"fast downlink only", UL_DBPSK_400_PROT_D, DL_PSK_FASTDL, 3},
        {"station-side value", UL_CARRIER, DL_PSK_FASTDL, 3},
    };
    for (const auto& r : rows) {
        auto* m = prot->mutable_model();
        // The low digit 3 is the base limit, which rises to 5 when both phys are fast. All three
        // fields are rewritten for each row, so nothing carries over without a new SetUp.
        m->dl_num_of_retries = 0x23;
        m->ul_phy = r.ul;
        m->dl_phy = r.dl;
        EXPECT_EQ(prot->Vantri_Get_Retry_Number(), r.limit) << r.name;
    }
}
