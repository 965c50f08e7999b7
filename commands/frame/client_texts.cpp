#include "client_texts.h"

namespace client_text {

namespace {

// Whether `text` takes more than `max_bytes` bytes in UTF-8; stops once it does.
bool longer_than(const QString& text, int max_bytes)
{
    if (text.size() > max_bytes)
        return true; // every character takes at least one byte
    qint64 bytes = 0;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // A surrogate pair takes four bytes, two for each half.
        bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : c.isSurrogate() ? 2 : 3;
        if (bytes > max_bytes)
            return true;
    }
    return false;
}

bool holds_control_character(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20)
            return true;
    return false;
}

} // namespace

QString named(const QString& key, const QString& where)
{
    const QString quoted = QLatin1Char('"') + key + QLatin1Char('"');
    return where.isEmpty() ? quoted : quoted + QStringLiteral(" in ") + where;
}

QString fault_of(const QString& subject, int max_bytes, Form form, const QString& text)
{
    if (longer_than(text, max_bytes))
        return QStringLiteral("%1 is longer than %2 bytes").arg(subject).arg(max_bytes);
    if (form == Form::name && holds_control_character(text))
        return QStringLiteral("%1 holds a control character").arg(subject);
    return QString();
}

QString fault(const QString& key, int max_bytes, Form form, const QString& text, const QString& where)
{
    return fault_of(named(key, where), max_bytes, form, text);
}

QString fault(const field_rule& rule, const QString& text, const QString& where)
{
    return fault(QLatin1String(rule.key), rule.max_bytes, rule.form, text, where);
}

} // namespace client_text
