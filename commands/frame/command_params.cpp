/*
 * Reads typed values out of a command's JSON `data` object and reports no errors: a value of the
 * wrong form turns into the fallback, zero, false or something empty. Plain numbers pass through
 * whole_int32, ids and times through the id rule of codec_json, and lists through elements_of and
 * then element_to_int, so a lone id and an array take the same path.
 */
#include "command_params.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "json_read.h"

namespace params {

namespace {

// The whole number a JSON value holds, when it is one in the signed 32-bit range.
bool whole_int32(const QJsonValue& v, int* out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // A fraction is refused, not rounded: 3.0 passes as 3, 2.5 does not.
    if (!std::isfinite(d) || std::trunc(d) != d)
        return false;
    // Tested while the value is still a double, because casting a double outside int's range is
    // undefined behaviour: 2147483647 passes, 2147483648 fails.
    if (d < std::numeric_limits<qint32>::min() || d > std::numeric_limits<qint32>::max())
        return false;
    *out = static_cast<int>(d);
    return true;
}

// The elements of a list field: its array, or the one id given in its place.
QJsonArray elements_of(const QJsonValue& v)
{
    if (v.isArray())
        return v.toArray();
    quint32 id = 0;
    // The id is read only to test the form; the value itself goes into the array and is converted
    // later like any other element.
    return codec_json::readUInt32Id(v, &id) ? QJsonArray{v} : QJsonArray();
}

} // namespace

int int_or(const QJsonObject& data, const QString& key, int fallback)
{
    int v = 0;
    return whole_int32(data.value(key), &v) ? v : fallback;
}

int int_if_present(const QJsonObject& data, const QString& key, int fallback)
{
    if (!data.contains(key))
        return fallback;
    int v = 0;
    return whole_int32(data.value(key), &v) ? v : 0;
}

bool bool_if_present(const QJsonObject& data, const QString& key, bool fallback)
{
    const QJsonValue v = data.value(key);
    if (v.isBool())
        return v.toBool();
    // The text "true" is present but no whole number, so it gives false even when `fallback` is
    // true.
    return int_if_present(data, key, fallback ? 1 : 0) != 0;
}

QString text_or(const QJsonObject& data, const QString& key, const QString& fallback)
{
    if (!data.contains(key))
        return fallback;
    return data.value(key).toString();
}

bool switch_on(const QJsonObject& data, const QString& key)
{
    const QJsonValue v = data.value(key);
    return v.isString() && v.toString().toUpper() == QLatin1String("TRUE");
}

quint32 uint32_or(const QJsonObject& data, const QString& key, quint32 fallback)
{
    quint32 v = 0;
    return codec_json::readUInt32Id(data.value(key), &v) ? v : fallback;
}

int element_to_int(const QJsonValue& element)
{
    return static_cast<int>(codec_json::toUInt32Id(element));
}

std::vector<int> int_list(const QJsonObject& data, const QString& key)
{
    std::vector<int> out;
    const QJsonArray a = elements_of(data.value(key));
    out.reserve(static_cast<size_t>(a.size()));
    for (const QJsonValue& element : a)
        out.push_back(element_to_int(element));
    return out;
}

std::vector<int> id_list(const QJsonObject& data, const QString& key)
{
    std::vector<int> out;
    const QJsonArray a = elements_of(data.value(key));
    std::unordered_set<int> seen;
    // The cap limits only the memory set aside up front; the set can still grow past it.
    seen.reserve(static_cast<size_t>(std::min(a.size(), kMaxIdsPerList + 1)));
    for (const QJsonValue& element : a) {
        const int id = element_to_int(element);
        // Duplicates are judged after conversion: [4294967294, 7, -2] gives -2, 7.
        if (seen.insert(id).second)
            out.push_back(id);
    }
    return out;
}

bool more_different_ids_than(const QJsonArray& list, int bound)
{
    if (list.size() <= bound)
        return false;
    std::unordered_set<int> seen;
    seen.reserve(static_cast<size_t>(bound) + 1);
    // With a bound of 2, the list 5, 5, 7, 9 brings the set to 1, 1, 2, 3 and returns at the 9.
    for (const QJsonValue& element : list)
        if (seen.insert(element_to_int(element)).second && static_cast<int>(seen.size()) > bound)
            return true;
    return false;
}

QString too_many_ids(const QString& key, int bound)
{
    return QStringLiteral("Too many ids in \"%1\": a list may hold at most %2 different ids").arg(key).arg(bound);
}

QDateTime time_or(const QJsonObject& data, const QString& key, qint64 fallback_secs)
{
    // The fallback is cut to 32 bits as well: -1 becomes 4294967295, a time in 2106.
    const quint32 secs = uint32_or(data, key, static_cast<quint32>(fallback_secs));
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(secs), Qt::UTC);
}

} // namespace params
