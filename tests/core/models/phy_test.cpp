/*
 * Checks the conversions between phy, mode and antenna values and their texts, and the bit rates
 * and SNR differences derived from phys. Each table row feeds one value or text through the
 * functions and names the expected result. Values outside the tables matter as much as those
 * inside, because the readers report no error: they fall back to a default value that looks like a
 * normal one. Names for packets and for stations come from separate functions that agree on packet
 * phys but differ on carrier and calibration.
 */
#include "phy.h"
#include "ultr.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One row drives four checks: both name functions, the reader and the bit rate. A new packet phy
// needs one row here and support in all four.
struct PhyRow {
    qint32 value;
    const char* name;
    quint16 bitrate;
};

// The full table of packet phys: value, name and bit rate.
const PhyRow kPacketPhys[] = {
    {0, "DL_PSK_200", 200},
    {1, "DL_PSK_500", 500},
    {2, "DL_PSK_5000", 5000},
    {3, "DL_PSK_FASTDL", 57600},
    {10, "DL_DBPSK_50_PROT_D", 50},
    {11, "DL_DBPSK_400_PROT_D", 400},
    {12, "DL_DBPSK_3200_PROT_D", 3200},
    {13, "DL_DBPSK_25600_PROT_D", 25600},
    {14, "DL_DBPSK_50_PROT_E", 50},
    {15, "DL_DBPSK_400_PROT_E", 400},
    {16, "DL_DBPSK_3200_PROT_E", 3200},
    {17, "DL_DBPSK_25600_PROT_E", 25600},
    {20, "UL_DBPSK_50_PROT_C", 50},
    {21, "UL_DBPSK_50_PROT_D", 50},
    {22, "UL_PSK_200", 200},
    {23, "UL_DBPSK_400_PROT_C", 400},
    {24, "UL_DBPSK_400_PROT_D", 400},
    {25, "UL_PSK_500", 500},
    {26, "UL_DBPSK_3200_PROT_D", 3200},
    {27, "UL_PSK_5000", 5000},
    {28, "UL_DBPSK_25600_PROT_D", 25600},
    {29, "UL_PSK_FASTDL", 57600},
    {30, "UL_DBPSK_50_PROT_E", 50},
    {31, "UL_DBPSK_400_PROT_E", 400},
    {32, "UL_DBPSK_3200_PROT_E", 3200},
    {33, "UL_DBPSK_25600_PROT_E", 25600},
};

// Turns a raw number into the enum type, so tables can also hold numbers that have no enumerator,
// such as 4 or 1000.
vantri_phy_channel_t phy(qint32 v)
{
    return static_cast<vantri_phy_channel_t>(v);
}

} // namespace

TEST(Phy, EveryPacketPhyRoundTripsThroughItsNameAndHasItsBitrate)
{
    for (const PhyRow& row : kPacketPhys) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ultr::vantri_str_from_phy(phy(row.value)), QString::fromLatin1(row.name));
        // Reading the name has to give back the number it was written from. Since unreadable names
        // give 0, a name missing from the reader fails in each row except that of value 0.
        EXPECT_EQ(ultr::vantri_fhy_from_str(QString::fromLatin1(row.name)), phy(row.value));
        EXPECT_EQ(station_phy_name(phy(row.value)), QString::fromLatin1(row.name));
        EXPECT_EQ(phy_bitrate(phy(row.value)), row.bitrate);
    }
}

TEST(Phy, ValuesWithoutAPacketNameAndWithoutABitrate)
{
    struct Row {
        const char* what;
        qint32 value;
        const char* packetName;
        const char* stationName;
    };
    const Row rows[] = {
        {"gap 4", 4, "UNKNOWN", ""},
        {"gap 9", 9, "UNKNOWN", ""},
        {"gap 18", 18, "UNKNOWN", ""},
        {"gap 19", 19, "UNKNOWN", ""},
        {"above the table", 34, "UNKNOWN", ""},
        {"carrier", 50, "UNKNOWN", "UL_CARRIER"},
        {"calibration", 51, "UNKNOWN", "OSC_CAL"},
        {"negative", -1, "UNKNOWN", ""},
        {"far above", 1000, "UNKNOWN", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // 0 stands for no rate, also for carrier and calibration, so code that divides by the
        // result must check it first.
        EXPECT_EQ(phy_bitrate(phy(row.value)), 0);
        EXPECT_EQ(ultr::vantri_str_from_phy(phy(row.value)), QString::fromLatin1(row.packetName));
        EXPECT_EQ(station_phy_name(phy(row.value)), QString::fromLatin1(row.stationName));
    }
}

TEST(Phy, NamesOutsideTheTableReadAsPhyZero)
{
    struct Row {
        const char* what;
        QString text;
        qint32 expected;
    };
    // Matching is exact: case and surrounding blanks count. The fallback 0 is also the value of
    // DL_PSK_200, so a caller cannot tell an unreadable name from that phy by the result alone.
    const Row rows[] = {
        {"lower-case downlink", QStringLiteral("dl_psk_200"), 0},
        {"lower-case uplink", QStringLiteral("ul_psk_200"), 0},
        {"empty", QString(), 0},
        {"calibration is not read", QStringLiteral("OSC_CAL"), 0},
        {"leading blank", QStringLiteral(" UL_PSK_200"), 0},
        {"trailing blank", QStringLiteral("UL_PSK_200 "), 0},
        {"unknown word", QStringLiteral("UNKNOWN"), 0},
        {"carrier is read", QStringLiteral("UL_CARRIER"), 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ultr::vantri_fhy_from_str(row.text), phy(row.expected));
    }
}

TEST(Phy, CarrierReadsButWritesBackOnlyInTheStationForm)
{
    const vantri_phy_channel_t p = ultr::vantri_fhy_from_str(QStringLiteral("UL_CARRIER"));
    EXPECT_EQ(p, UL_CARRIER);
    // The packet form loses the carrier: UL_CARRIER reads as 50, 50 is written as UNKNOWN, and
    // UNKNOWN reads as 0. Only the station form gives a text that reads back as 50.
    EXPECT_EQ(ultr::vantri_str_from_phy(p), QStringLiteral("UNKNOWN"));
    EXPECT_EQ(station_phy_name(p), QStringLiteral("UL_CARRIER"));
}

TEST(Phy, SnrReductionAgainstTheFiftyBitReference)
{
    struct Row {
        const char* what;
        qint32 a;
        qint32 b;
        float expected;
    };
    const Row rows[] = {
        // 10*log10(64), 10*log10(1), 10*log10(1152)
        {"3200 vs 50", 26, 21, 18.0618f},
        {"50 C vs 50 D", 20, 21, 0.0f},
        {"fast vs 50", 29, 21, 30.6145f},
        {"50 vs 400 is negative", 21, 24, -9.0309f},
        // A phy without a rate must not produce an infinity or a NaN that would poison averages.
        {"carrier numerator", 50, 21, 0.0f},
        {"gap denominator", 21, 4, 0.0f},
        {"both without rate", 51, 18, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The result is 10*log10(rate a / rate b), so swapping the arguments flips the sign. For
        // 50 against 400 it is 10*log10(0.125) = -9.0309. A missing rate on either side gives 0,
        // the same as equal rates.
        const float r = ultr::snr_reduction(phy(row.a), phy(row.b));
        EXPECT_TRUE(std::isfinite(r));
        // The expected values are rounded to four decimals, so the comparison needs a tolerance.
        EXPECT_NEAR(r, row.expected, 1e-3f);
    }
}

TEST(Mode, NamesForJsonAndForTheLog)
{
    struct Row {
        qint32 value;
        const char* jsonName;
        const char* logName;
    };
    // The two name functions differ for value 3 and for numbers without a mode. The log spelling
    // must not be used for stored or exchanged data, because the reader does not accept it.
    const Row rows[] = {
        {0, "NRX", "NRX"},
        {1, "DRX", "DRX"},
        {2, "CRX", "CRX"},
        {3, "TRANSPARENT", "TRANSPARRENT"},
        {4, "OFF", "OFF"},
        {7, "INVALID", "UNKNOWN"},
        {-1, "INVALID", "UNKNOWN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const auto mode = static_cast<vantri_mode_t>(row.value);
        EXPECT_EQ(vantri_str_from_mode(mode), QString::fromLatin1(row.jsonName));
        EXPECT_EQ(toString(mode), QString::fromLatin1(row.logName));
    }
}

TEST(Mode, ReadingNames)
{
    struct Row {
        QString text;
        vantri_mode_t expected;
    };
    const Row rows[] = {
        {QStringLiteral("NRX"), vantri_mode_t::NRX},
        {QStringLiteral("DRX"), vantri_mode_t::DRX},
        {QStringLiteral("CRX"), vantri_mode_t::CRX},
        {QStringLiteral("TRANSPARENT"), vantri_mode_t::TRANSPARENT},
        {QStringLiteral("OFF"), vantri_mode_t::OFF},
        {QStringLiteral("TRANSPARRENT"), vantri_mode_t::NRX},  // the log spelling is not read
        {QStringLiteral("drx"), vantri_mode_t::NRX},
        {QString(), vantri_mode_t::NRX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        // Text that matches no mode gives NRX, which is also the default mode of a new device, so
        // a misspelt mode passes without a sign.
        EXPECT_EQ(vantri_mode_from_str(row.text), row.expected);
    }
}

TEST(Antenna, NamesBothWays)
{
    EXPECT_EQ(vantri_str_from_antenna(vantri_rf_antenna_t::SMA), QStringLiteral("SMA"));
    EXPECT_EQ(vantri_str_from_antenna(vantri_rf_antenna_t::PCB), QStringLiteral("PCB"));
    // A number without an antenna is written as PCB, the same fallback that the reader uses for
    // unknown text such as the lower-case name below.
    EXPECT_EQ(vantri_str_from_antenna(static_cast<vantri_rf_antenna_t>(5)), QStringLiteral("PCB"));
    EXPECT_EQ(vantri_antenna_from_str(QStringLiteral("SMA")), vantri_rf_antenna_t::SMA);
    EXPECT_EQ(vantri_antenna_from_str(QStringLiteral("PCB")), vantri_rf_antenna_t::PCB);
    EXPECT_EQ(vantri_antenna_from_str(QStringLiteral("sma")), vantri_rf_antenna_t::PCB);
}
