#pragma once
// Small rules the JSON and the protocol-buffer decoders of the station link share, so that
// both forms of one message decode into the same record.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "json_read.h"
#include "phy.h"
#include "ultr_model.h"

namespace link_rules {

// Protocol generation named by a raw message type: "msg_vantri_c" 0, "_d" 1, "_e" 2; any
// other text leaves the default 0.
inline quint32 rawGeneration(const QString& type)
{
    if (type == QLatin1String("msg_vantri_d"))
        return 1;
    if (type == QLatin1String("msg_vantri_e"))
        return 2;
    return 0;
}

// The same for the named form: "msg_c" 0, "msg_d" 1, "msg_e" 2.
inline quint32 namedGeneration(const QString& type)
{
    if (type == QLatin1String("msg_d"))
        return 1;
    if (type == QLatin1String("msg_e"))
        return 2;
    return 0;
}

// The radio header byte of generations C and D: system bit 7, ack bit 6, multi bit 5,
// iterator bits 0-4.
inline void applyHeaderFlags(ultr_model& m, qint32 flags)
{
    const quint32 f = quint32(flags);
    m.f_system = (f >> 7) & 1u;
    m.f_ack = (f >> 6) & 1u;
    m.f_multi = (f >> 5) & 1u;
    m.iterator = f & 0x1Fu;
}

inline vantri_phy_channel_t phyOf(qint64 value) { return static_cast<vantri_phy_channel_t>(qint32(value)); }

// Unix seconds with a fraction -> the instant trunc(seconds * 1000) ms after the epoch.
inline QDateTime detectionTime(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(codec_json::secondsToMs(seconds), Qt::UTC);
}

inline QDateTime fromUnixSeconds(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); }

// Unix seconds of a time stamp; 0 for one that was never set.
inline qint64 unixSeconds(const QDateTime& t) { return t.isValid() ? t.toSecsSinceEpoch() : 0; }

// Build number: the last "."-separated part of a receiver revision, 0 when not a number.
inline qint32 axBuild(const QString& axRev)
{
    bool ok = false;
    const qint32 n = axRev.mid(axRev.lastIndexOf(QLatin1Char('.')) + 1).toInt(&ok, 10);
    return ok ? n : 0;
}

// Packet bytes from hexadecimal text; non-hex characters are skipped.
inline QByteArray hexBytes(const QString& text) { return QByteArray::fromHex(text.toLatin1()); }

} // namespace link_rules
