#include "json_text.h"

#include "json_value_text.h"

#include <cstring>

JsonArrayText::JsonArrayText()
{
    out_.reserve(256);
    out_ += '[';
    empty_.push_back(true);
}

char* JsonArrayText::grow(int bytes)
{
    const int at = out_.size();
    out_.resize(at + bytes);
    return out_.data() + at;
}

// The line feed and the indentation go in at once: a device row's texts are written per
// uplink, and one call per piece cost more than the numbers.
void JsonArrayText::newLine(const char* before, int levels)
{
    const int lead = int(std::strlen(before));
    const int spaces = 4 * levels;
    char* p = grow(lead + 1 + spaces);
    std::memcpy(p, before, size_t(lead));
    p[lead] = '\n';
    std::memset(p + lead + 1, ' ', size_t(spaces));
}

void JsonArrayText::beforeElement()
{
    newLine(empty_.back() ? "" : ",", int(empty_.size()));
    empty_.back() = false;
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
    newLine("", int(empty_.size()));
    out_ += ']';
}

QByteArray JsonArrayText::finish()
{
    while (!empty_.empty())
        endArray();
    out_ += '\n';
    return std::move(out_);
}
