#pragma once
// How every handler reads its parameters from a command's `data` object. A key is never
// rejected for its JSON type: each reader says what a value of another type gives.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <vector>

namespace params {

// The key exists, with any value (null included).
inline bool present(const QJsonObject& data, const QString& key) { return data.contains(key); }

// A whole JSON number in the signed 32-bit range; anything else (absent, text, boolean,
// null, a fraction, out of range) gives `fallback`.
int int_or(const QJsonObject& data, const QString& key, int fallback);

// Presence first: absent gives `fallback`; present, a whole number in the signed 32-bit
// range gives that number and any other value gives 0.
int int_if_present(const QJsonObject& data, const QString& key, int fallback);

// A JSON boolean as itself; otherwise like int_if_present(…, fallback ? 1 : 0) != 0.
bool bool_if_present(const QJsonObject& data, const QString& key, bool fallback);

// A JSON string as itself; anything else gives `fallback` (absent) or the empty text.
QString text_or(const QJsonObject& data, const QString& key, const QString& fallback = QString());

// A list switch: on when the value is a string whose upper-case form is "TRUE".
bool switch_on(const QJsonObject& data, const QString& key);

// One list element as an integer: a number rounded to the nearest integer, a string holding
// a decimal integer, true as 1; anything else 0. An integer from 2^31 to 2^32-1 gives its 32
// bits (4294967294 gives -2, as an id written unsigned names the same id); beyond that, 0.
int element_to_int(const QJsonValue& element);

// A JSON array, element by element, duplicates kept; any other form gives an empty list.
// For lists a request selects by, use id_list: this one has no bound.
std::vector<int> int_list(const QJsonObject& data, const QString& key);

// The most different values one list of a request may select by (devices, stations, kinds,
// statuses). A named selection larger than this is better asked by scope or in pages; the
// bound keeps what one request costs to a few hundred kilobytes, and a list of bound values
// inside SQLite's default limit of 32766 per statement.
constexpr int kMaxIdsPerList = 30000;

// A list a request selects by: the elements as int_list reads them, each value once, in the
// order of its first appearance; any other form gives an empty list. A list of more than
// kMaxIdsPerList different values throws MessageException naming the key and the bound; the
// reading stops there, so nothing is built from it. The runner refuses such a list before any
// handler reads it (request_fields.h): this is the same rule, for readers outside a command.
std::vector<int> id_list(const QJsonObject& data, const QString& key);

// Whether `list`, its elements read as int_list reads them, holds more than `bound` different
// values; stops counting there.
bool more_different_ids_than(const QJsonArray& list, int bound);
// The refusal of a list under `key` that holds more than `bound` different ids.
QString too_many_ids(const QString& key, int bound = kMaxIdsPerList);

template <class Enum>
std::vector<Enum> enum_list(const QJsonObject& data, const QString& key)
{
    std::vector<Enum> out;
    for (int v : id_list(data, key))
        out.push_back(static_cast<Enum>(v));
    return out;
}

// Unix seconds (read with int_or) as a date-time, taken as an unsigned 32-bit count.
QDateTime time_or(const QJsonObject& data, const QString& key, qint64 fallback_secs);

} // namespace params
