#include "client_texts.h"

#include <QJsonValue>

#include "exceptions.h"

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

QString named(const QString& key, const QString& where)
{
    const QString quoted = QLatin1Char('"') + key + QLatin1Char('"');
    return where.isEmpty() ? quoted : quoted + QStringLiteral(" in ") + where;
}

QString fault_of(const QString& key, int max_bytes, Form form, const QString& text, const QString& where)
{
    if (longer_than(text, max_bytes))
        return QStringLiteral("%1 is longer than %2 bytes").arg(named(key, where)).arg(max_bytes);
    if (form == Form::name && holds_control_character(text))
        return QStringLiteral("%1 holds a control character").arg(named(key, where));
    return QString();
}

} // namespace

const std::vector<field_rule>& device_row()
{
    // Type and protocol names are a few words; the others are names of a known list (modes,
    // phys, antennas, none above 21 characters) or the key's 64 hexadecimal digits, which
    // may come with separators.
    static const std::vector<field_rule> rules{
        {"hw_type", 256, Form::name},   {"protocol", 256, Form::name}, {"dl_mode", 64, Form::name},
        {"dl_phy", 64, Form::name},     {"ul_phy", 64, Form::name},    {"tx_antenna", 64, Form::name},
        {"rx_antenna", 64, Form::name}, {"key", 256, Form::name},
    };
    return rules;
}

const std::vector<field_rule>& station_row()
{
    // Time-zone names have at most 32 characters; an address is a few lines, a comment a
    // paragraph or two, both may hold line breaks.
    static const std::vector<field_rule> rules{
        {"timezone", 64, Form::name},
        {"address", 1024, Form::free},
        {"comment", 4096, Form::free},
    };
    return rules;
}

QString fault(const field_rule& rule, const QString& text, const QString& where)
{
    return fault_of(QLatin1String(rule.key), rule.max_bytes, rule.form, text, where);
}

QString fault_in(const QJsonObject& object, const std::vector<field_rule>& rules, const QString& where)
{
    for (const field_rule& rule : rules) {
        const QJsonValue value = object.value(QLatin1String(rule.key));
        if (!value.isString())
            continue;
        const QString found = fault(rule, value.toString(), where);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

void require_in_elements(const QJsonArray& elements, const std::vector<field_rule>& rules, const char* array_key)
{
    for (int i = 0; i < elements.size(); ++i) {
        const QString found = fault_in(elements.at(i).toObject(), rules,
                                       QStringLiteral("element %1 of \"%2\"").arg(i).arg(QLatin1String(array_key)));
        if (!found.isEmpty())
            throw MessageException(found);
    }
}

QString downlink_id_fault(const QJsonValue& value, const QString& key)
{
    if (!value.isString() || value.toString().isEmpty())
        return QStringLiteral("%1 must be a non-empty string").arg(named(key, QString()));
    return fault_of(key, kMaxDownlinkIdBytes, Form::name, value.toString(), QString());
}

} // namespace client_text
