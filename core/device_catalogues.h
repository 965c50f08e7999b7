#pragma once
// Constant catalogues that turn the numeric maker, hardware-model and application-protocol
// identifiers reported by devices into names. They are complete before any thread starts and
// never change, so every lookup is lock-free and safe in any thread; a lookup never inserts.
#include <QMap>
#include <QString>
#include <QtGlobal>

// The catalogues themselves, ordered by identifier.
const QMap<quint16, QString>& manufacturers();
const QMap<quint16, QString>& zelkor_hw_types();
const QMap<quint16, QString>& zelkor_protocols();

// The application protocol of devices whose every message starts with its own protocol byte.
inline const QString& multiport_protocol_name()
{
    static const QString name = QStringLiteral("MULTIPORT");
    return name;
}

// Identifier -> name; "UNKNOWN" when the identifier is not in the catalogue.
QString ManufacturerIDToString(unsigned short id);
QString ZelkorHWTypeIDToString(unsigned short id);
QString ZelkorProtocolIDToString(unsigned short id);

// Protocol name -> identifier, exact and case-sensitive; the lowest identifier carrying the
// name, 0 when none does (indistinguishable from "UNKNOWN").
unsigned short ZelkorProtocolStringToID(const QString& name);
