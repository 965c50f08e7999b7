/*
 * Parses placeholder text of the form offset, comma, marker. Both ways of building one end in
 * fromText, which keeps the text and derives the offset and key device from it, so 2,KEY123 gives
 * 2 and 123.
 */
#include "downlink_placeholder.h"

namespace {

int offsetOf(const QString& text)
{
    const QByteArray local = text.toLocal8Bit();
    const int comma = local.indexOf(',');
    bool ok = false;
    const int n = (comma < 0 ? local : local.left(comma)).trimmed().toInt(&ok);
    return ok ? n : 0;
}

std::optional<quint32> keyDeviceOf(const QString& text)
{
    const int y = text.indexOf(QLatin1Char('Y'));
    if (y < 0)
        return std::nullopt;
    const QString digits = text.mid(y + 1);
    if (digits.isEmpty())
        return std::nullopt;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const quint32 id = digits.toUInt(&ok);
    // A number too large for 32 bits, such as 4294967296, fails the conversion and names no
    // device.
    return ok ? std::optional<quint32>(id) : std::nullopt;
}

} // namespace

downlink_placeholder::downlink_placeholder(int offset, const QString& marker)
    : downlink_placeholder(fromText(QString::number(offset) + QLatin1Char(',') + marker))
{
}

QString downlink_placeholder::marker() const
{
    // Splits at the first comma, so later commas stay in the marker.
    const int comma = text_.indexOf(QLatin1Char(','));
    return comma < 0 ? QString() : text_.mid(comma + 1);
}

downlink_placeholder downlink_placeholder::fromText(const QString& text)
{
    downlink_placeholder p;
    p.text_ = text;
    p.offset_ = offsetOf(text);
    p.key_device_ = keyDeviceOf(text);
    return p;
}
