#include "json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <charconv>
#include <cmath>

namespace {

constexpr double kExactIntegers = 9007199254740992.0; // 2^53

} // namespace

JsonArrayText::JsonArrayText()
{
    out_.reserve(256);
    out_ += '[';
    empty_.push_back(true);
}

void JsonArrayText::indent(int levels)
{
    static const char kSpaces[] = "                                "; // eight levels
    int n = 4 * levels;
    for (; n > int(sizeof(kSpaces)) - 1; n -= int(sizeof(kSpaces)) - 1)
        out_.append(kSpaces, int(sizeof(kSpaces)) - 1);
    out_.append(kSpaces, n);
}

void JsonArrayText::beforeElement()
{
    out_.append(empty_.back() ? "\n" : ",\n");
    empty_.back() = false;
    indent(int(empty_.size()));
}

void JsonArrayText::number(qint64 value)
{
    beforeElement();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out_.append(digits, int(end - digits));
}

void JsonArrayText::number(double value)
{
    beforeElement();
    if (std::isfinite(value) && std::trunc(value) == value && std::abs(value) < kExactIntegers) {
        out_ += QByteArray::number(qint64(value));
    } else if (std::isfinite(value) && std::trunc(value) != value) {
        out_ += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    } else {
        const QByteArray one = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        out_ += one.mid(1, one.size() - 2);
    }
}

void JsonArrayText::beginArray()
{
    beforeElement();
    out_ += '[';
    empty_.push_back(true);
}

void JsonArrayText::endArray()
{
    empty_.pop_back();
    out_ += '\n';
    indent(int(empty_.size()));
    out_ += ']';
}

QByteArray JsonArrayText::finish()
{
    while (!empty_.empty())
        endArray();
    out_ += '\n';
    return std::move(out_);
}
