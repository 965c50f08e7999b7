#include "json_written_size.h"

#include <QByteArray>
#include <QLocale>
#include <cmath>

namespace json_size {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

qint64 decimalDigits(quint64 v)
{
    qint64 n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// A finite whole number below 2^64 in magnitude is written in full ('f'), any other finite
// number in the shortest form that reads back the same ('g'); what is not finite as null.
qint64 number(double d)
{
    if (!std::isfinite(d))
        return 4;
    const double magnitude = std::fabs(d);
    if (magnitude < kTwoTo64 && std::trunc(magnitude) == magnitude)
        return decimalDigits(quint64(magnitude)) + (d < 0 && magnitude != 0 ? 1 : 0);
    return QByteArray::number(d, 'g', QLocale::FloatingPointShortest).size();
}

bool isHighSurrogate(ushort u) { return u >= 0xd800 && u < 0xdc00; }
bool isLowSurrogate(ushort u) { return u >= 0xdc00 && u < 0xe000; }

// Bytes of one ASCII character: the two-letter escapes, "\u00XX" for the other control
// characters, itself otherwise.
qint64 ascii(ushort u)
{
    switch (u) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t': return 2;
    default: return u < 0x20 ? 6 : 1;
    }
}

} // namespace

qint64 text(const QString& s)
{
    qint64 n = 2;
    const ushort* p = s.utf16();
    const ushort* const end = p + s.size();
    while (p != end) {
        const ushort u = *p++;
        if (u < 0x80)
            n += ascii(u);
        else if (u < 0x800)
            n += 2;
        else if (!isHighSurrogate(u) && !isLowSurrogate(u))
            n += 3;
        else if (isHighSurrogate(u) && p != end && isLowSurrogate(*p)) {
            ++p;
            n += 4;
        } else {
            n += 6;  // a lone surrogate is written as "\uXXXX"
        }
    }
    return n;
}

qint64 compact(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::String: return text(v.toString());
    case QJsonValue::Double: return number(v.toDouble());
    case QJsonValue::Bool: return v.toBool() ? 4 : 5;
    case QJsonValue::Array: return compact(v.toArray());
    case QJsonValue::Object: return compact(v.toObject());
    default: return 4;  // null
    }
}

qint64 compact(const QJsonObject& o)
{
    qint64 n = 2 + (o.isEmpty() ? 0 : o.size() - 1);
    for (auto it = o.constBegin(); it != o.constEnd(); ++it)
        n += text(it.key()) + 1 + compact(it.value());
    return n;
}

qint64 compact(const QJsonArray& a)
{
    qint64 n = 2 + (a.isEmpty() ? 0 : a.size() - 1);
    for (const QJsonValue v : a)
        n += compact(v);
    return n;
}

qint64 shortest_of_shape(const QJsonObject& o)
{
    qint64 n = 2 + (o.isEmpty() ? 0 : o.size() - 1);
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        n += text(it.key()) + 1;
        const QJsonValue v = it.value();
        if (v.isObject())
            n += shortest_of_shape(v.toObject());
        else if (v.isString() || v.isArray())
            n += 2;
        else
            n += 1;
    }
    return n;
}

} // namespace json_size
