#pragma once
// Kind of a stored message; storage keeps the number, 0 means not yet classified.
// Scoped because DL and INFO are too common to live in the global namespace.
#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

enum class EntryType : qint32 {
    UL_Uniq = 1,  // an uplink packet heard first
    UL_Copy = 2,  // the same packet heard again by another station
    ULAPP = 3,    // an assembled application message
    DL = 10,      // a downlink packet handed to a station
    INFO = 20,    // a downlink packet no station could take, kept for information
};

// The kind's name as the cleaning log lines write it ("UL_Uniq", ...); empty for 0 and others.
QString toString(EntryType type);

Q_DECLARE_METATYPE(EntryType)
