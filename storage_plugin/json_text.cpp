#include "json_text.h"

#include "json_value_text.h"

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
    appendJsonNumber(out_, value);
}

void JsonArrayText::number(double value)
{
    beforeElement();
    appendJsonNumber(out_, value);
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
