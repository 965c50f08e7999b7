/*
 * Appends JSON values to a caller's byte array, writing the plain cases directly and passing the
 * rest to Qt. appendJsonValue() picks the writer by type, and the number and string writers each
 * test whether their input is plain before touching the output.
 */
#include "json_value_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

constexpr double kExactIntegers = 9007199254740992.0; // 2^53

// Qt's compact text of one value: the array of it without its brackets.
void appendThroughQt(QByteArray& out, const QJsonValue& value)
{
    // The value is wrapped in an array to give the document a root, then one bracket byte is cut
    // from each end: null becomes "[null]", of which four bytes from offset 1 are kept.
    const QByteArray one = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(one.constData() + 1, one.size() - 2);
}

bool writtenAsIs(QChar c)
{
    // These characters take one byte in UTF-8 and need no escape, so appendJsonString() can size
    // its output from the character count.
    const ushort u = c.unicode();
    return u >= 0x20 && u < 0x7f && u != '"' && u != '\\';
}

} // namespace

void appendJsonNumber(QByteArray& out, qint64 value)
{
    // Qt writes every number through a double: beyond 2^53 an integer loses its last digits.
    if (value <= -qint64(kExactIntegers) || value >= qint64(kExactIntegers)) {
        appendThroughQt(out, value);
        return;
    }
    // Below 2^53 there are at most 16 digits and a sign, so the conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, int(end - digits));
}

void appendJsonNumber(QByteArray& out, double value)
{
    // The range test comes before the cast, so the qint64 conversion cannot overflow. 3.0 goes out
    // as 3, 0.5 takes the next branch, and infinities and NaN reach Qt.
    if (std::isfinite(value) && std::trunc(value) == value && std::abs(value) < kExactIntegers)
        appendJsonNumber(out, qint64(value));
    else if (std::isfinite(value) && std::trunc(value) != value)
        out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    else
        appendThroughQt(out, value);
}

void appendJsonString(QByteArray& out, const QString& value)
{
    if (!std::all_of(value.begin(), value.end(), writtenAsIs)) {
        appendThroughQt(out, value);
        return;
    }
    const int start = out.size();
    out.resize(start + value.size() + 2);
    char* p = out.data() + start;
    *p++ = '"';
    for (const QChar c : value)
        *p++ = char(c.unicode());
    *p = '"';
}

void appendJsonValue(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        out += "null";
        return;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QJsonValue::Double:
        // A large integer keeps its exact digits only on Qt's own path.
        if (std::abs(value.toDouble()) < kExactIntegers)
            appendJsonNumber(out, value.toDouble());
        else
            appendThroughQt(out, value);
        return;
    case QJsonValue::String:
        appendJsonString(out, value.toString());
        return;
    // Arrays, objects and undefined values.
    default:
        appendThroughQt(out, value);
    }
}
