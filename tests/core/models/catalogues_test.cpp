/*
 * Pins the contents of the device catalogues through their maps and lookup functions: the exact
 * identifier sets, the names given for known and absent identifiers, and the way back from a
 * protocol name to its identifier. An absent identifier reads as UNKNOWN and an absent protocol
 * name reads as 0, yet protocol 0 is itself a row named UNKNOWN, so these answers alone do not
 * tell a missing row from a present one. The last test checks that asking for absent identifiers
 * leaves the maps unchanged.
 */
#include "device_catalogues.h"

#include <gtest/gtest.h>

TEST(Catalogues, ShapeOfTheThreeCatalogues)
{
    EXPECT_EQ(manufacturers().size(), 1);

    // Hardware types: 1-57, 59-66, 68-70, 80-85.
    QList<quint16> expectedHw;
    // The ranges are appended in ascending order because the comparison with keys() is between
    // lists, position by position.
    for (quint16 id = 1; id <= 57; ++id) expectedHw << id;
    for (quint16 id = 59; id <= 66; ++id) expectedHw << id;
    for (quint16 id = 68; id <= 70; ++id) expectedHw << id;
    for (quint16 id = 80; id <= 85; ++id) expectedHw << id;
    EXPECT_EQ(zelkor_hw_types().keys(), expectedHw);
    // Guards the expected list itself: 57 + 8 + 3 + 6 = 74.
    EXPECT_EQ(expectedHw.size(), 74);

    QList<quint16> expectedProtocols;
    for (quint16 id = 0; id <= 11; ++id) expectedProtocols << id;
    expectedProtocols << 255;
    EXPECT_EQ(zelkor_protocols().keys(), expectedProtocols);

    // Every name outside the two reserved protocol rows is a real name.
    for (const QString& name : zelkor_hw_types())
        EXPECT_NE(name, QStringLiteral("UNKNOWN"));
    // Rows 0 and 8 share this name, which is why the way back from the name is ambiguous.
    EXPECT_EQ(zelkor_protocols().values().count(QStringLiteral("UNKNOWN")), 2);
}

TEST(Catalogues, IdentifierToName)
{
    struct Row {
        const char* what;
        // The three lookups have the same signature, so one table can drive them all.
        QString (*lookup)(unsigned short);
        unsigned short id;
        const char* expected;
    };
    // The absent identifiers sit right at the edges: 58 and 67 in the gaps between ranges, 86 just
    // past the last one, 12 and 254 next to the present protocols 11 and 255.
    const Row rows[] = {
        {"multiport protocol", ZelkorProtocolIDToString, 255, "MULTIPORT"},
        {"protocol 0 is named unknown", ZelkorProtocolIDToString, 0, "UNKNOWN"},
        {"protocol 8 is named unknown", ZelkorProtocolIDToString, 8, "UNKNOWN"},
        {"protocol 12 is absent", ZelkorProtocolIDToString, 12, "UNKNOWN"},
        {"protocol 254 is absent", ZelkorProtocolIDToString, 254, "UNKNOWN"},
        {"hardware 1", ZelkorHWTypeIDToString, 1, "TERNA5"},
        {"hardware 0 is absent", ZelkorHWTypeIDToString, 0, "UNKNOWN"},
        {"hardware 58 is absent", ZelkorHWTypeIDToString, 58, "UNKNOWN"},
        {"hardware 67 is absent", ZelkorHWTypeIDToString, 67, "UNKNOWN"},
        {"hardware 86 is absent", ZelkorHWTypeIDToString, 86, "UNKNOWN"},
        {"manufacturer 0 is absent", ManufacturerIDToString, 0, "UNKNOWN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.lookup(row.id), QString::fromLatin1(row.expected));
    }
    // The key is read from the map instead of being written here; firstKey() and first() need a
    // map that is not empty.
    const unsigned short maker = manufacturers().firstKey();
    EXPECT_EQ(ManufacturerIDToString(maker), manufacturers().first());
}

TEST(Catalogues, ProtocolNameToIdentifier)
{
    struct Row {
        const char* what;
        QString name;
        unsigned short expected;
    };
    const Row rows[] = {
        {"multiport", QStringLiteral("MULTIPORT"), 255},
        {"unknown gives the lowest of 0 and 8", QStringLiteral("UNKNOWN"), 0},
        {"empty", QString(), 0},
        {"case-sensitive", QStringLiteral("multiport"), 0},
        {"name nobody carries", QStringLiteral("NO_SUCH_PROTOCOL"), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ZelkorProtocolStringToID(row.name), row.expected);
    }
    // Every named protocol finds its own identifier again.
    const QMap<quint16, QString>& protocols = zelkor_protocols();
    for (auto it = protocols.constBegin(); it != protocols.constEnd(); ++it) {
        // UNKNOWN cannot make the round trip: row 8 would come back as 0. For the other names the
        // check also proves that no two rows share one.
        if (it.value() != QLatin1String("UNKNOWN")) {
            EXPECT_EQ(ZelkorProtocolStringToID(it.value()), it.key()) << it.value().toStdString();
        }
    }
}

TEST(Catalogues, LookupsNeverInsert)
{
    // Indexing a non-const QMap with an absent key adds an empty row. Both 58 and 200 are absent,
    // so a lookup written that way would show up here.
    const int before = zelkor_hw_types().size();
    ZelkorHWTypeIDToString(58);
    ZelkorProtocolIDToString(200);
    EXPECT_EQ(zelkor_hw_types().size(), before);
    EXPECT_FALSE(zelkor_protocols().contains(200));
}
