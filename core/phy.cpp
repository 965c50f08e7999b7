/*
 * Translates phys, modes and antennas between their numbers, texts and bit rates. kBitrates is
 * indexed by the phy value, while kNames is searched from the front and serves both directions.
 * isPacketPhy decides which values count as packet phys before a name is looked up, so it must
 * agree with both tables: a value it accepts without a kNames entry would get an empty name.
 */
#include "phy.h"

#include <cmath>

namespace {

// Bit rates by phy value 0..33; the gaps hold 0.
constexpr quint16 kBitrates[34] = {
    200,  500,  5000, 57600, 0,    0,    0,    0,     0,    0,     // 0-9
    50,   400,  3200, 25600, 50,   400,  3200, 25600,             // 10-17
    0,    0,                                                       // 18-19
    50,   50,   200,  400,   400,  500,  3200, 5000,  25600, 57600, // 20-29
    50,   400,  3200, 25600,                                       // 30-33
};

struct PhyName {
    vantri_phy_channel_t phy;
    const char* name;
};

// Name lookup order: the downlink phys by value, then the uplink phys, then "UL_CARRIER".
constexpr PhyName kNames[] = {
    {DL_PSK_200, "DL_PSK_200"},
    {DL_PSK_500, "DL_PSK_500"},
    {DL_PSK_5000, "DL_PSK_5000"},
    {DL_PSK_FASTDL, "DL_PSK_FASTDL"},
    {DL_DBPSK_50_PROT_D, "DL_DBPSK_50_PROT_D"},
    {DL_DBPSK_400_PROT_D, "DL_DBPSK_400_PROT_D"},
    {DL_DBPSK_3200_PROT_D, "DL_DBPSK_3200_PROT_D"},
    {DL_DBPSK_25600_PROT_D, "DL_DBPSK_25600_PROT_D"},
    {DL_DBPSK_50_PROT_E, "DL_DBPSK_50_PROT_E"},
    {DL_DBPSK_400_PROT_E, "DL_DBPSK_400_PROT_E"},
    {DL_DBPSK_3200_PROT_E, "DL_DBPSK_3200_PROT_E"},
    {DL_DBPSK_25600_PROT_E, "DL_DBPSK_25600_PROT_E"},
    {UL_DBPSK_50_PROT_C, "UL_DBPSK_50_PROT_C"},
    {UL_DBPSK_50_PROT_D, "UL_DBPSK_50_PROT_D"},
    {UL_DBPSK_50_PROT_E, "UL_DBPSK_50_PROT_E"},
    {UL_PSK_200, "UL_PSK_200"},
    {UL_DBPSK_400_PROT_C, "UL_DBPSK_400_PROT_C"},
    {UL_DBPSK_400_PROT_D, "UL_DBPSK_400_PROT_D"},
    {UL_DBPSK_400_PROT_E, "UL_DBPSK_400_PROT_E"},
    {UL_PSK_500, "UL_PSK_500"},
    {UL_DBPSK_3200_PROT_D, "UL_DBPSK_3200_PROT_D"},
    {UL_DBPSK_3200_PROT_E, "UL_DBPSK_3200_PROT_E"},
    {UL_PSK_5000, "UL_PSK_5000"},
    {UL_DBPSK_25600_PROT_D, "UL_DBPSK_25600_PROT_D"},
    {UL_DBPSK_25600_PROT_E, "UL_DBPSK_25600_PROT_E"},
    {UL_PSK_FASTDL, "UL_PSK_FASTDL"},
    {UL_CARRIER, "UL_CARRIER"},
};

bool isPacketPhy(qint32 value)
{
    return (value >= 0 && value <= 3) || (value >= 10 && value <= 17) || (value >= 20 && value <= 33);
}

// Null for a value without an entry, OSC_CAL among them, so callers check the value before they
// use the result.
const char* nameOf(vantri_phy_channel_t phy)
{
    for (const PhyName& entry : kNames) {
        if (entry.phy == phy)
            return entry.name;
    }
    return nullptr;
}

} // namespace

quint16 phy_bitrate(vantri_phy_channel_t phy)
{
    // The enum's base is a signed 32-bit number, so a cast value may be negative; both ends are
    // checked before it indexes the 34 entries.
    const qint32 value = static_cast<qint32>(phy);
    if (value < 0 || value > 33)
        return 0;
    return kBitrates[value];
}

vantri_phy_channel_t phy_from_name(const QString& name)
{
    for (const PhyName& entry : kNames) {
        if (name == QLatin1String(entry.name))
            return entry.phy;
    }
    // The fallback is a real phy, so a caller cannot tell an unknown name from "DL_PSK_200";
    // "OSC_CAL" ends here too.
    return DL_PSK_200;
}

QStringList packet_phy_names()
{
    QStringList names;
    // Counts through the values because kNames is not in value order: UL_DBPSK_50_PROT_E (30)
    // stands there before UL_PSK_200 (22).
    for (qint32 value = 0; value <= 33; ++value)
        if (isPacketPhy(value))
            names << QString::fromLatin1(nameOf(static_cast<vantri_phy_channel_t>(value)));
    return names;
}

QStringList mode_names()
{
    QStringList names;
    // The upper bound is OFF; a mode added after it is listed only once this bound is raised.
    for (qint32 value = 0; value <= 4; ++value)
        names << vantri_str_from_mode(static_cast<vantri_mode_t>(value));
    return names;
}

QStringList antenna_names()
{
    return {vantri_str_from_antenna(vantri_rf_antenna_t::PCB), vantri_str_from_antenna(vantri_rf_antenna_t::SMA)};
}

QString packet_phy_name(vantri_phy_channel_t phy)
{
    // Needed before the lookup because nameOf also knows UL_CARRIER, which must read as "UNKNOWN"
    // here.
    if (!isPacketPhy(phy))
        return QString::fromLatin1(kUnknownPhyName);
    return QString::fromLatin1(nameOf(phy));
}

QString station_phy_name(vantri_phy_channel_t phy)
{
    if (phy == OSC_CAL)
        return QStringLiteral("OSC_CAL");
    if (phy == UL_CARRIER || isPacketPhy(phy))
        return QString::fromLatin1(nameOf(phy));
    return QString();
}

float phy_snr_reduction(vantri_phy_channel_t a, vantri_phy_channel_t b)
{
    const quint16 rateA = phy_bitrate(a);
    const quint16 rateB = phy_bitrate(b);
    // A zero rate would divide by zero or take the logarithm of 0, giving an infinity or NaN.
    if (rateA == 0 || rateB == 0)
        return 0.0f;
    // From 400 to 50 bit/s the ratio is 8, about +9 dB; the other way it is about -9 dB. Without
    // the casts, 50 / 400 would be 0 in integers.
    return 10.0f * log10f(static_cast<float>(rateA) / static_cast<float>(rateB));
}

QString toString(const vantri_mode_t& mode)
{
    switch (mode) {
    case vantri_mode_t::NRX: return QStringLiteral("NRX");
    case vantri_mode_t::DRX: return QStringLiteral("DRX");
    case vantri_mode_t::CRX: return QStringLiteral("CRX");
    case vantri_mode_t::TRANSPARENT: return QStringLiteral("TRANSPARRENT");
    case vantri_mode_t::OFF: return QStringLiteral("OFF");
    }
    return QStringLiteral("UNKNOWN");
}

QString vantri_str_from_mode(vantri_mode_t mode)
{
    switch (mode) {
    case vantri_mode_t::NRX: return QStringLiteral("NRX");
    case vantri_mode_t::DRX: return QStringLiteral("DRX");
    case vantri_mode_t::CRX: return QStringLiteral("CRX");
    case vantri_mode_t::TRANSPARENT: return QStringLiteral("TRANSPARENT");
    case vantri_mode_t::OFF: return QStringLiteral("OFF");
    }
    // Reached by a number cast to the enum from outside 0-4, since each named mode returns above.
    return QString::fromLatin1(kInvalidModeName);
}

vantri_mode_t vantri_mode_from_str(const QString& name)
{
    if (name == QLatin1String("DRX"))
        return vantri_mode_t::DRX;
    if (name == QLatin1String("CRX"))
        return vantri_mode_t::CRX;
    if (name == QLatin1String("TRANSPARENT"))
        return vantri_mode_t::TRANSPARENT;
    if (name == QLatin1String("OFF"))
        return vantri_mode_t::OFF;
    // "INVALID" and an empty text end here as well, so an out-of-range mode does not survive a
    // round trip through its name.
    return vantri_mode_t::NRX;
}

QString vantri_str_from_antenna(vantri_rf_antenna_t antenna)
{
    return antenna == vantri_rf_antenna_t::SMA ? QStringLiteral("SMA") : QStringLiteral("PCB");
}

vantri_rf_antenna_t vantri_antenna_from_str(const QString& name)
{
    return name == QLatin1String("SMA") ? vantri_rf_antenna_t::SMA : vantri_rf_antenna_t::PCB;
}
