/*
 * Translates numeric device identifiers into names, and protocol names back into identifiers, from
 * three read-only tables. Each table is a function-local static, built on the first call to its
 * accessor; the language makes that initialisation happen once even when threads race for it. The
 * three identifier-to-name functions hand their table to one shared lookup, which settles the
 * answer for an unlisted identifier. The reverse direction covers protocols alone and scans the
 * same table, so both directions read one list.
 */
#include "device_catalogues.h"

namespace {

// The static outlives the call, so the reference stays valid and lookup can choose between two
// existing strings.
const QString& unknownName()
{
    static const QString name = QStringLiteral("UNKNOWN");
    return name;
}

QString lookup(const QMap<quint16, QString>& catalogue, unsigned short id)
{
    // A miss leaves the map as it was, where a non-const operator[] would insert an empty name;
    // the end iterator has no value, so it is tested before value() is read.
    const auto it = catalogue.constFind(id);
    return it == catalogue.constEnd() ? unknownName() : it.value();
}

} // namespace

const QMap<quint16, QString>& manufacturers()
{
    static const QMap<quint16, QString> catalogue{
        {0x5A4B, QStringLiteral("Zelkor")},
    };
    return catalogue;
}

// Gaps need no filler entries: 58 is absent and comes out of lookup as UNKNOWN, while 59 gives
// KELTA_M4.
const QMap<quint16, QString>& zelkor_hw_types()
{
    // Product data; identifiers 58, 67 and 71-79 were never issued.
    static const QMap<quint16, QString> catalogue{
        {1, QStringLiteral("TERNA5")},
        {2, QStringLiteral("TERNA6")},
        {3, QStringLiteral("TERNA6_P")},
        {4, QStringLiteral("TERNA7")},
        {5, QStringLiteral("TERNA7_P")},
        {6, QStringLiteral("VELA_W1")},
        {7, QStringLiteral("VELA_W2")},
        {8, QStringLiteral("VELA_H1")},
        {9, QStringLiteral("VELA_H2")},
        {10, QStringLiteral("VELA_G1")},
        {11, QStringLiteral("VELA_E1")},
        {12, QStringLiteral("VELA_E3")},
        {13, QStringLiteral("ORSA_P2")},
        {14, QStringLiteral("ORSA_P4")},
        {15, QStringLiteral("ORSA_T1")},
        {16, QStringLiteral("ORSA_T2")},
        {17, QStringLiteral("ORSA_L1")},
        {18, QStringLiteral("ORSA_D1")},
        {19, QStringLiteral("ORSA_D2")},
        {20, QStringLiteral("KELTA_M1")},
        {21, QStringLiteral("KELTA_M2")},
        {22, QStringLiteral("KELTA_M3")},
        {23, QStringLiteral("KELTA_R1")},
        {24, QStringLiteral("KELTA_R2")},
        {25, QStringLiteral("KELTA_MB")},
        {26, QStringLiteral("NOVA_S1")},
        {27, QStringLiteral("NOVA_S2")},
        {28, QStringLiteral("NOVA_S3")},
        {29, QStringLiteral("NOVA_SL")},
        {30, QStringLiteral("NOVA_ST")},
        {31, QStringLiteral("MIRA_C1")},
        {32, QStringLiteral("MIRA_C2")},
        {33, QStringLiteral("MIRA_CX")},
        {34, QStringLiteral("MIRA_A1")},
        {35, QStringLiteral("MIRA_A2")},
        {36, QStringLiteral("LUMA_1")},
        {37, QStringLiteral("LUMA_2")},
        {38, QStringLiteral("LUMA_3")},
        {39, QStringLiteral("TRAKA_1")},
        {40, QStringLiteral("TRAKA_2")},
        {41, QStringLiteral("TRAKA_G")},
        {42, QStringLiteral("DEVKIT_stm1")},
        {43, QStringLiteral("DEVKIT_stm2")},
        {44, QStringLiteral("DEVKIT_stm3")},
        {45, QStringLiteral("MODULE_stm32")},
        {46, QStringLiteral("MODULE_stm32L")},
        {47, QStringLiteral("MODULE_A1")},
        {48, QStringLiteral("MODULE_A2")},
        {49, QStringLiteral("MODULE_A3")},
        {50, QStringLiteral("VELA_W3")},
        {51, QStringLiteral("VELA_W4")},
        {52, QStringLiteral("VELA_H3")},
        {53, QStringLiteral("VELA_G2")},
        {54, QStringLiteral("VELA_E4")},
        {55, QStringLiteral("ORSA_P6")},
        {56, QStringLiteral("ORSA_P8")},
        {57, QStringLiteral("ORSA_T3")},
        {59, QStringLiteral("KELTA_M4")},
        {60, QStringLiteral("KELTA_M5")},
        {61, QStringLiteral("KELTA_R3")},
        {62, QStringLiteral("NOVA_S4")},
        {63, QStringLiteral("NOVA_S5")},
        {64, QStringLiteral("MIRA_C3")},
        {65, QStringLiteral("MIRA_A3")},
        {66, QStringLiteral("LUMA_4")},
        {68, QStringLiteral("TRAKA_3")},
        {69, QStringLiteral("TRAKA_4")},
        {70, QStringLiteral("TRAKA_5")},
        {80, QStringLiteral("BRIDGE_RS485")},
        {81, QStringLiteral("BRIDGE_RS232")},
        {82, QStringLiteral("BRIDGE_MBUS")},
        {83, QStringLiteral("BRIDGE_PULSE2")},
        {84, QStringLiteral("BRIDGE_PULSE4")},
        {85, QStringLiteral("BRIDGE_IO")},
    };
    return catalogue;
}

// Both 0 and 8 carry the text UNKNOWN, so 8 does not survive a round trip: it becomes UNKNOWN and
// comes back as 0. Identifier 255 takes its name from multiport_protocol_name, which keeps this
// entry equal to what that function returns.
const QMap<quint16, QString>& zelkor_protocols()
{
    static const QMap<quint16, QString> catalogue{
        {0, QStringLiteral("UNKNOWN")},
        {1, QStringLiteral("ZK_WATER")},
        {2, QStringLiteral("ZK_HEAT")},
        {3, QStringLiteral("ZK_ELECTRO")},
        {4, QStringLiteral("ZK_GAS")},
        {5, QStringLiteral("ZK_PULSE")},
        {6, QStringLiteral("ZK_CLIMATE")},
        {7, QStringLiteral("ZK_LEAK")},
        {8, QStringLiteral("UNKNOWN")},
        {9, QStringLiteral("ZK_MODBUS")},
        {10, QStringLiteral("ZK_LIGHT")},
        {11, QStringLiteral("ZK_TRACKER")},
        {255, multiport_protocol_name()},
    };
    return catalogue;
}

// With one maker listed, 0x5A4B gives Zelkor and any other identifier gives UNKNOWN.
QString ManufacturerIDToString(unsigned short id)
{
    return lookup(manufacturers(), id);
}

QString ZelkorHWTypeIDToString(unsigned short id)
{
    return lookup(zelkor_hw_types(), id);
}

QString ZelkorProtocolIDToString(unsigned short id)
{
    return lookup(zelkor_protocols(), id);
}

// The map is keyed by identifier, so a name is found by comparing values in turn: ZK_GAS passes 0
// to 3 and returns 4.
unsigned short ZelkorProtocolStringToID(const QString& name)
{
    // QMap walks in ascending identifier order, so the lowest identifier wins.
    const QMap<quint16, QString>& catalogue = zelkor_protocols();
    for (auto it = catalogue.constBegin(); it != catalogue.constEnd(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    // Reached when no value equals the name, as with zk_gas in lower case.
    return 0;
}
