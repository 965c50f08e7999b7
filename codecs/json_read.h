#pragma once
// The reading rules every JSON converter follows: a missing or mistyped value reads as 0,
// false or the empty text, and no input can make a converter throw or hit undefined
// behaviour (huge or fractional numbers are range-checked before any cast).
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cmath>
#include <cstdint>
#include <limits>

namespace codec_json {

// A JSON number with no fractional part that fits a signed 32-bit integer; else 0.
inline qint32 toInt(const QJsonValue& v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d))
        return 0;
    if (d < double(std::numeric_limits<qint32>::min()) || d > double(std::numeric_limits<qint32>::max()))
        return 0;
    return qint32(d);
}

// The same rule, the 32 bits then taken as unsigned (-1 reads as 4294967295).
inline quint32 toUInt32Bits(const QJsonValue& v) { return quint32(toInt(v)); }

// The widest whole numbers a 32-bit id is given as: its signed form (the form the server's
// own objects write an id above 2^31-1 in) and its unsigned form.
constexpr double kMinUInt32Id = -2147483648.0;
constexpr double kMaxUInt32Id = 4294967295.0;

// The one rule for a 32-bit id (a device's or a station's), the same in a single field and in
// a list. An id is either
//   - a JSON number that is whole and from kMinUInt32Id to kMaxUInt32Id, or
//   - a text of one to eleven decimal digits, a minus sign allowed first and nothing else (no
//     plus sign, blank, fraction or exponent), whose value lies in the same range.
// A negative id is taken as its 32 bits, so that -2, "-2", 4294967294 and "4294967294" name
// the same id. Anything else (a fraction, a boolean, null, an array, an object, any other
// text) is no id: false.
inline bool readUInt32Id(const QJsonValue& v, quint32* id)
{
    double d = 0;
    if (v.isDouble()) {
        d = v.toDouble();
    } else if (v.isString()) {
        const QString text = v.toString();
        const int first = text.startsWith(QLatin1Char('-')) ? 1 : 0;
        // Eleven digits reach past the range already; no text of more is read.
        if (text.size() == first || text.size() - first > 11)
            return false;
        for (int i = first; i < text.size(); ++i)
            if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
                return false;
        d = double(text.toLongLong());
    } else {
        return false;
    }
    if (!std::isfinite(d) || d != std::trunc(d) || d < kMinUInt32Id || d > kMaxUInt32Id)
        return false;
    *id = quint32(qint64(d));
    return true;
}

// A 32-bit id by that rule; 0 for a value that is none.
inline quint32 toUInt32Id(const QJsonValue& v)
{
    quint32 id = 0;
    return readUInt32Id(v, &id) ? id : 0;
}

// Any JSON number; 0.0 for every other value.
inline double toDouble(const QJsonValue& v) { return v.isDouble() ? v.toDouble() : 0.0; }

// A JSON boolean; false for every other value (the number 1 is not true).
inline bool toBool(const QJsonValue& v) { return v.isBool() && v.toBool(); }

// A JSON string; the empty text for every other value.
inline QString toString(const QJsonValue& v) { return v.isString() ? v.toString() : QString(); }

// A double truncated toward zero to a signed 32-bit integer; 0 when it does not fit or is
// not a number, so that no out-of-range conversion can happen.
inline qint32 truncToInt(double d)
{
    if (!std::isfinite(d))
        return 0;
    const double t = std::trunc(d);
    if (t < double(std::numeric_limits<qint32>::min()) || t > double(std::numeric_limits<qint32>::max()))
        return 0;
    return qint32(t);
}

// The conversion of a variant to an unsigned number, as heartbeats need for frequency and
// legacy phy lists: numbers rounded to the nearest integer (the low 32 bits kept), strings of
// decimal digits accepted, anything else 0.
inline quint32 variantToUInt(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double r = std::round(v.toDouble());
        if (!std::isfinite(r) || r < -9.2e18 || r > 9.2e18)
            return 0;
        return quint32(quint64(qint64(r)));
    }
    if (v.isString()) {
        bool ok = false;
        const quint32 n = v.toString().toUInt(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

// The array under a key, or an empty array when the key is missing or holds something else.
inline QJsonArray toArray(const QJsonValue& v) { return v.isArray() ? v.toArray() : QJsonArray(); }

// The object under a key, or an empty object when the key is missing or holds something else.
inline QJsonObject toObject(const QJsonValue& v) { return v.isObject() ? v.toObject() : QJsonObject(); }

// Milliseconds since the epoch for Unix seconds with a fraction, truncated toward zero;
// 0 (the epoch itself) for values that are not a number or lie beyond any usable date.
inline qint64 secondsToMs(double seconds)
{
    const double ms = std::trunc(seconds * 1000.0);
    // About 292 000 years either way; QDateTime holds far less, but the cast stays defined.
    if (!std::isfinite(ms) || std::fabs(ms) > 9.0e15)
        return 0;
    return qint64(ms);
}

} // namespace codec_json
