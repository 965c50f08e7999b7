#pragma once
// How every handler reads its parameters from a command's `data` object. The runner has
// checked every field the command's row declares (command_fields.h): a number is a number of
// its field's range, so these readers only read. Each says what an absent key gives, and what
// a value of another type would give to a caller that reads an unchecked object.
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

// A 32-bit value given signed or unsigned (a device or station id, a time, a count compared
// unsigned), by the one id rule (json_read.h): 4294967294 and -2 give the same bits. Absent,
// or a value that is none, gives `fallback`.
quint32 uint32_or(const QJsonObject& data, const QString& key, quint32 fallback);

// The device a request names under `key` ("modem_id", "dev_id"), 0 when it names none: read
// by every step of a command alike, so that its checks and its action look at one device.
inline quint32 modem_id(const QJsonObject& data, const QString& key = QStringLiteral("modem_id"))
{
    return uint32_or(data, key, 0);
}

// One list element as an integer: the 32 bits of an id by the one id rule, given as a number
// or as a text of decimal digits (4294967294 gives -2, the id written unsigned naming the same
// one); anything else 0.
int element_to_int(const QJsonValue& element);

// A JSON array, element by element, duplicates kept; a single id (a number or a text of its
// digits) a list of that one, as the list's field takes it (command_fields.h); any other form
// gives an empty list. For lists a request selects by, use id_list, which reads each id once.
std::vector<int> int_list(const QJsonObject& data, const QString& key);

// The most different values one list of a request may select by (devices, stations, kinds,
// statuses). A named selection larger than this is better asked by scope or in pages; the
// bound keeps what one request costs to a few hundred kilobytes, and a list of bound values
// inside SQLite's default limit of 32766 per statement.
constexpr int kMaxIdsPerList = 30000;

// A list a request selects by: the elements as int_list reads them (a single id too), each
// value once, in the order of its first appearance. The runner has held it to kMaxIdsPerList
// different values and refused any other form.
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

// Unix seconds (read with uint32_or) as a date-time: an unsigned 32-bit count.
QDateTime time_or(const QJsonObject& data, const QString& key, qint64 fallback_secs);

} // namespace params
