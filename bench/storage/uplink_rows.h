#pragma once
// The rows of uplink n, the same for the standalone writer and for the storage worker's
// benchmark, so both write exactly the same data: modem n % 100,000 (the message fixtures'
// modems, see bench/support/message_fill.h) heard by station 7, detected at 1700000000 +
// n / 10, a 12-byte radio packet and its 8-byte application message, and the device's
// per-station entry as the uplink leaves it.
#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <vector>

#include "vantri_dev_model.h"

namespace uplinkrows {

constexpr qint64 kFirstSecond = 1700000000;
constexpr quint32 kDevices = 100000;
constexpr quint32 kStation = 7;

inline quint32 modem(qint64 n) { return quint32(n % kDevices); }
inline qint64 second(qint64 n) { return kFirstSecond + n / 10; }
inline int iterator(qint64 n) { return int(n & 31); }
inline QByteArray packet(qint64 n) { return QByteArray::number(n).rightJustified(12, '0'); }
inline QByteArray message(qint64 n) { return packet(n).right(8); }

inline QMap<quint32, vantri_dev_model::bs_state> stations(qint64 n)
{
    vantri_dev_model::bs_state s;
    s.bs_id = kStation;
    s.rating = 100;
    s.aver_snr = float(n % 20);
    s.aver_rssi = -110;
    s.last_hb_ts = QDateTime::fromSecsSinceEpoch(second(n), Qt::UTC);
    return {{kStation, s}};
}

// A comma-separated list of numbers from the environment, or the fallback.
inline std::vector<qint64> envList(const char* name, std::vector<qint64> fallback)
{
    const QString text = qEnvironmentVariable(name);
    if (text.isEmpty())
        return fallback;
    std::vector<qint64> values;
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        values.push_back(item.trimmed().toLongLong());
    return values;
}

} // namespace uplinkrows
