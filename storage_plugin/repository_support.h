#pragma once
// Small helpers shared by the catalogue, history and statistics repositories: retention
// bounds taken from the server clock, time values of statement windows, and the shape of
// the client-scope condition.
#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <cmath>
#include <limits>
#include <optional>

#include "clock.h"

namespace repository_support {

// Whole minutes of a retention age in days, truncated toward zero to 32 bits.
inline qint64 retention_minutes(double days)
{
    const double minutes = std::trunc(days * 24.0 * 60.0);
    if (std::isnan(minutes))
        return -1;
    if (minutes > std::numeric_limits<qint32>::max())
        return std::numeric_limits<qint32>::max();
    if (minutes < std::numeric_limits<qint32>::min())
        return std::numeric_limits<qint32>::min();
    return static_cast<qint64>(minutes);
}

// The newest time a retention delete removes: now minus the age. A negative age names no
// moment, so nothing is deleted (empty).
inline std::optional<qint64> retention_bound(double days)
{
    const qint64 minutes = retention_minutes(days);
    if (minutes < 0)
        return std::nullopt;
    return tarvex::Clock::nowSecs() - minutes * 60;
}

// A window end as Unix seconds; an invalid time is the largest unsigned 32-bit second, as
// the API has always treated it.
inline qint64 window_secs(const QDateTime& t)
{
    return t.isValid() ? t.toSecsSinceEpoch() : qint64(std::numeric_limits<quint32>::max());
}

// Unsigned 32-bit seconds of a time (all ones for an invalid time or one outside
// 1970..2106), as the per-station entries of a device store them.
inline quint32 time_t_of(const QDateTime& t)
{
    if (!t.isValid())
        return std::numeric_limits<quint32>::max();
    const qint64 secs = t.toSecsSinceEpoch();
    if (secs < 0 || secs > qint64(std::numeric_limits<quint32>::max()))
        return std::numeric_limits<quint32>::max();
    return static_cast<quint32>(secs);
}

inline QDateTime from_time_t(quint32 secs)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(secs), Qt::UTC);
}

} // namespace repository_support
