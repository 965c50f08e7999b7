#pragma once
// Radio phys (modulation, direction and bit rate of a packet), device downlink modes and
// device antennas, with their text forms in both directions. Every function here is pure,
// stateless and safe in any thread; unknown values fall back, nothing throws or logs.
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Phy values are fixed on the air and in storage; the gaps (4-9, 18, 19, 34-49) are no phys.
enum vantri_phy_channel_t : qint32 {
    DL_PSK_200 = 0,
    DL_PSK_500 = 1,
    DL_PSK_5000 = 2,
    DL_PSK_FASTDL = 3,
    DL_DBPSK_50_PROT_D = 10,
    DL_DBPSK_400_PROT_D = 11,
    DL_DBPSK_3200_PROT_D = 12,
    DL_DBPSK_25600_PROT_D = 13,
    DL_DBPSK_50_PROT_E = 14,
    DL_DBPSK_400_PROT_E = 15,
    DL_DBPSK_3200_PROT_E = 16,
    DL_DBPSK_25600_PROT_E = 17,
    UL_DBPSK_50_PROT_C = 20,
    UL_DBPSK_50_PROT_D = 21,
    UL_PSK_200 = 22,
    UL_DBPSK_400_PROT_C = 23,
    UL_DBPSK_400_PROT_D = 24,
    UL_PSK_500 = 25,
    UL_DBPSK_3200_PROT_D = 26,
    UL_PSK_5000 = 27,
    UL_DBPSK_25600_PROT_D = 28,
    UL_PSK_FASTDL = 29,
    UL_DBPSK_50_PROT_E = 30,
    UL_DBPSK_400_PROT_E = 31,
    UL_DBPSK_3200_PROT_E = 32,
    UL_DBPSK_25600_PROT_E = 33,
    // Station-side entries of a station's phy lists; they have no bit rate.
    UL_CARRIER = 50,
    OSC_CAL = 51,
};
// A plain number: lists of phys (every device keeps two) hold them in place instead of one
// allocation per entry, which Qt does for a type it knows nothing about.
Q_DECLARE_TYPEINFO(vantri_phy_channel_t, Q_PRIMITIVE_TYPE);

// A device's downlink mode. Scoped, so that OFF and friends cannot collide with other
// enumerations of the program; storage keeps the number.
enum class vantri_mode_t : qint32 {
    NRX = 0,
    DRX = 1,
    CRX = 2,
    TRANSPARENT = 3,
    OFF = 4,
};

// A device antenna; storage keeps the number.
enum class vantri_rf_antenna_t : qint32 {
    PCB = 0,
    SMA = 1,
};

// Bit rate in bit/s of a phy; 0 for the gaps and for every value above 33.
quint16 phy_bitrate(vantri_phy_channel_t phy);

// The name a read shows for a phy that is no packet phy, and for a mode outside 0-4: a client
// writing back a record it read names no value with it.
inline constexpr char kUnknownPhyName[] = "UNKNOWN";
inline constexpr char kInvalidModeName[] = "INVALID";

// The names a device's JSON shows for its phys, modes and antennas, each set in value order,
// without the names above: the whole of what a client may name.
QStringList packet_phy_names();
QStringList mode_names();
QStringList antenna_names();

// Exact, case-sensitive name -> phy for the 26 packet phys and "UL_CARRIER"; anything else is 0.
vantri_phy_channel_t phy_from_name(const QString& name);
// Packet-phy name (0-3, 10-17, 20-33); "UNKNOWN" for every other value, 50 and 51 included.
QString packet_phy_name(vantri_phy_channel_t phy);
// Station form: as packet_phy_name, plus "UL_CARRIER" and "OSC_CAL"; empty for a value without a name.
QString station_phy_name(vantri_phy_channel_t phy);

// SNR gain in dB of a packet at phy a if it were at phy b: 10*log10(rate(a)/rate(b)).
// 0 when either rate is 0, so that a station-side or unknown phy cannot poison averages.
float phy_snr_reduction(vantri_phy_channel_t a, vantri_phy_channel_t b);

// Log name of a mode ("TRANSPARRENT" for 3, as operators' log filters expect); "UNKNOWN" otherwise.
QString toString(const vantri_mode_t& mode);
// JSON/API name of a mode; "INVALID" for a value outside 0-4.
QString vantri_str_from_mode(vantri_mode_t mode);
// JSON/API name -> mode, exact and case-sensitive; any other text (also "TRANSPARRENT") is NRX.
vantri_mode_t vantri_mode_from_str(const QString& name);

// "SMA" for 1, "PCB" for every other value.
QString vantri_str_from_antenna(vantri_rf_antenna_t antenna);
// "SMA" -> SMA, every other text -> PCB.
vantri_rf_antenna_t vantri_antenna_from_str(const QString& name);

Q_DECLARE_METATYPE(vantri_phy_channel_t)
Q_DECLARE_METATYPE(vantri_mode_t)
Q_DECLARE_METATYPE(vantri_rf_antenna_t)
