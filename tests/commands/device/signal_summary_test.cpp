// The signal summary of stored uplinks: normalised SNR, means and their JSON form.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <cmath>
#include <limits>

#include "signal_summary.h"

namespace {

// Sets the three values the summary is computed from; the other fields keep their defaults.
ultr_model heard(vantri_phy_channel_t phy, float snr, float rssi)
{
    ultr_model m;
    m.phy = phy;
    m.snr = snr;
    m.rssi = rssi;
    return m;
}

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// The gain is 10 log10 of the bit rate over 50. At 3200 bit/s the ratio is 64, so 2 becomes
// 20.0618; at 400 bit/s it is 8, so -3 becomes 6.0309.
TEST(SignalSummary, NormalisedSnr)
{
    struct Row {
        const char* name;
        vantri_phy_channel_t phy;
        float snr;
        float expected;
    } rows[] = {
        {"50 bit/s counts with its own SNR", UL_DBPSK_50_PROT_D, 10.0f, 10.0f},
        {"3200 bit/s gains 10 log10(64)", UL_DBPSK_3200_PROT_D, 2.0f, 20.0618f},
        {"400 bit/s", UL_DBPSK_400_PROT_E, -3.0f, 6.0309f},
        {"negative SNR stays signed", UL_DBPSK_50_PROT_C, -7.0f, -7.0f},
        {"phy without a bit rate gains nothing", static_cast<vantri_phy_channel_t>(5), 4.0f, 4.0f},
        {"station-side phy gains nothing", UL_CARRIER, 4.0f, 4.0f},
    };
    for (const Row& r : rows)
        EXPECT_NEAR(normalisedSnr(r.phy, r.snr), r.expected, 1e-3) << r.name;
}

TEST(SignalSummary, MeansAndTheirJson)
{
    // With nothing heard, even "total" is left out of the JSON.
    EXPECT_EQ(compact(toJson(summariseSignal({}))), QString("{}")) << "nothing heard";

    const signal_summary one = summariseSignal({heard(UL_DBPSK_50_PROT_D, 10, -120)});
    EXPECT_EQ(compact(toJson(one)), QString(R"({"aver_nsnr":10,"aver_rssi":-120,"total":1})"));

    // The SNR is normalised per uplink before averaging: 20.0618, -4 and 5 give about 7.02, where
    // the raw values would give 1. The RSSI is averaged as it stands: -300 over 3.
    const signal_summary mixed = summariseSignal(
        {heard(UL_DBPSK_3200_PROT_D, 2, -100), heard(UL_DBPSK_50_PROT_D, -4, -110), heard(static_cast<vantri_phy_channel_t>(40), 5, -90)});
    EXPECT_EQ(mixed.total, 3);
    EXPECT_NEAR(mixed.aver_nsnr, (20.0618f - 4.0f + 5.0f) / 3.0f, 1e-3);
    EXPECT_FLOAT_EQ(mixed.aver_rssi, -100.0f);

    // Filled by hand to reach toJson with means that are not finite. JSON has no form for infinity
    // or NaN, and the count must still be written.
    signal_summary broken;
    broken.total = 2;
    broken.aver_nsnr = -std::numeric_limits<float>::infinity();
    broken.aver_rssi = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(compact(toJson(broken)), QString(R"({"aver_nsnr":null,"aver_rssi":null,"total":2})"))
        << "a mean that is no finite number is written as null";
}
