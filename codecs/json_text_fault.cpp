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
    if (what == kind::repeated_key)
        return subject + QStringLiteral(" is given more than once");
    return subject + QStringLiteral(" is a number out of a double's range");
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

} // namespace codec_json
