/*
 * Builds one flat JSON object in two stages. Each insert appends its value's compact text to the
 * shared buffer values_, then written() files the key with the begin and end offsets of that text.
 * toJson() sorts pointers to those records and joins keys and value slices, leaving the object
 * unchanged.
 */
#include "json_object_text.h"

#include <algorithm>

#include "json_value_text.h"

namespace {

// QString's own order (UTF-16 code units), inlined: sorting the members is most of the work.
bool keyBefore(const QString& a, const QString& b)
{
    const QChar* const x = a.constData();
    const QChar* const y = b.constData();
    return std::lexicographical_compare(x, x + a.size(), y, y + b.size(),
                                        [](QChar l, QChar r) { return l.unicode() < r.unicode(); });
}

} // namespace

JsonObjectText::JsonObjectText()
{
    members_.reserve(24);
    values_.reserve(512);
}

void JsonObjectText::written(const QString& key, int begin)
{
    // Keeps keys unique, which toJson() relies on. Only the record is dropped; the old text stays
    // in values_ unreferenced. Inserting a=5 and then a=17 leaves "517" in the buffer and the
    // record {a, 1, 3}.
    const auto same = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
    if (same != members_.end())
        members_.erase(same);
    // The value ends where the buffer ends now, so its text must be appended before this call and
    // nothing else after it.
    members_.push_back({key, begin, values_.size()});
}

void JsonObjectText::insert(const QString& key, int value)
{
    insert(key, qint64(value));
}

void JsonObjectText::insert(const QString& key, qint64 value)
{
    const int begin = values_.size();
    appendJsonNumber(values_, value);
    written(key, begin);
}

void JsonObjectText::insert(const QString& key, bool value)
{
    const int begin = values_.size();
    values_ += value ? "true" : "false";
    written(key, begin);
}

void JsonObjectText::insert(const QString& key, const QString& value)
{
    const int begin = values_.size();
    appendJsonString(values_, value);
    written(key, begin);
}

void JsonObjectText::insert(const QString& key, const QJsonValue& value)
{
    const int begin = values_.size();
    appendJsonValue(values_, value);
    written(key, begin);
}

void JsonObjectText::insertWritten(const QString& key, const QByteArray& compact)
{
    const int begin = values_.size();
    values_ += compact;
    written(key, begin);
}

QByteArray JsonObjectText::toJson() const
{
    std::vector<const Member*> sorted;
    sorted.reserve(members_.size());
    int size = 2;
    for (const Member& m : members_) {
        sorted.push_back(&m);
        // Four covers two quotes, a colon and a comma. A key that needs escapes may take more;
        // this is only a reservation, so the text still grows correctly.
        size += m.key.size() + (m.end - m.begin) + 4;
    }
    std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return keyBefore(a->key, b->key); });
    QByteArray out;
    out.reserve(size);
    out += '{';
    for (const Member* m : sorted) {
        if (m != sorted.front())
            out += ',';
        appendJsonString(out, m->key);
        out += ':';
        out.append(values_.constData() + m->begin, m->end - m->begin);
    }
    out += '}';
    return out;
}
