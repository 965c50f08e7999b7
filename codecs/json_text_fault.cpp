#include "json_text_fault.h"

namespace codec_json {

namespace {

// The steps a text names, the innermost first; deeper ones are left out: a text names a
// field, not a nesting a thousand levels deep.
constexpr size_t kMaxNamedSteps = 8;

QString named(const text_fault::step& s)
{
    if (s.element >= 0)
        return QStringLiteral("element %1").arg(s.element);
    return QLatin1Char('"') + s.key + QLatin1Char('"');
}

} // namespace

QString text_fault::text() const
{
    QString subject = path.empty() ? QStringLiteral("the request") : named(path.back());
    size_t named_steps = 1;
    for (size_t i = path.empty() ? 0 : path.size() - 1; i-- > 0;) {
        if (++named_steps > kMaxNamedSteps) {
            subject += QStringLiteral(" of ...");
            break;
        }
        // "\"key\" in element 0", "element 3 of \"dev_ids\"", "\"bind\" of element 0"
        const bool first = named_steps == 2;
        subject += (first && path.back().element < 0 ? QStringLiteral(" in ") : QStringLiteral(" of ")) + named(path[i]);
    }
    switch (what) {
    case kind::repeated_key:
        return subject + QStringLiteral(" is given more than once");
    case kind::number_out_of_range:
        return subject + QStringLiteral(" is a number out of a double's range");
    case kind::text_not_utf8:
        return subject + QStringLiteral(" is not valid UTF-8");
    case kind::key_not_utf8:
        break;
    }
    return subject + QStringLiteral(" is a key that is not valid UTF-8");
}

text_fault text_fault::under(const QString& key) const
{
    text_fault f = *this;
    f.path.insert(f.path.begin(), step{key, -1});
    return f;
}

text_fault text_fault::from(const QString& key) const
{
    text_fault f = *this;
    if (f.path.size() > 1 && f.path.front().element < 0 && f.path.front().key == key)
        f.path.erase(f.path.begin());
    return f;
}

QString named_key(const QString& key)
{
    QString text;
    for (int i = 0; i < key.size(); ++i) {
        if (text.size() >= kMaxNamedKeyChars) {
            text += QStringLiteral("...");
            break;
        }
        const QChar c = key[i];
        if (c.unicode() < 0x20)
            text += QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
        else
            text += c;
        if (c.isHighSurrogate() && i + 1 < key.size() && key[i + 1].isLowSurrogate())
            text += key[++i]; // a pair is one character: never cut between its halves
    }
    return text;
}

} // namespace codec_json
