#pragma once
// How the engine's log lines write a device or station id: upper-case hexadecimal without
// prefix or leading zeros; the radio-protocol log adds the decimal id in parentheses.
#include <QString>
#include <QtGlobal>

inline QString hexId(quint32 id)
{
    return QString::number(id, 16).toUpper();
}

// "1A2B3C(1715004)": the start of every radio-protocol log line about one device.
inline QString protocolLogId(quint32 id)
{
    return hexId(id) + QStringLiteral("(%1)").arg(id);
}
