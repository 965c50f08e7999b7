/*
 * Checks and reads downlink payload text. The static check works on the raw text alone, while the
 * constructor accepts any text, records where the brackets stand and builds the placeholder;
 * text_with and bytes later cut by those recorded positions.
 */
#include "downlink_payload.h"

namespace {

bool hex_digit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

} // namespace

QString downlink_payload::fault(const QString& text)
{
    int digits = 0;
    bool placeholder = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (hex_digit(c)) {
            ++digits;
            continue;
        }
        if (c != QLatin1Char('['))
            return QStringLiteral("holds a character that is no hexadecimal digit");
        if (placeholder)
            return QStringLiteral("holds more than one placeholder");
        if (digits % 2 != 0)
            return QStringLiteral("holds half a byte before its placeholder");
        const int close = text.indexOf(QLatin1Char(']'), i + 1);
        if (close < 0)
            return QStringLiteral("holds a placeholder without its closing bracket");
        const int nested = text.indexOf(QLatin1Char('['), i + 1);
        if (nested >= 0 && nested < close)
            return QStringLiteral("holds more than one placeholder");
        placeholder = true;
        // Resumes after the bracket, so the marker is neither checked nor counted as digits: in
        // 0102[KEY123]0A the count goes from 4 to 6.
        i = close;
    }
    if (digits % 2 != 0)
        return QStringLiteral("holds half a byte");
    return QString();
}

downlink_payload::downlink_payload(const QString& text) : text_(text.toLocal8Bit())
{
    open_ = text_.indexOf('[');
    if (open_ < 0)
        return;
    const int close = text_.indexOf(']');
    close_ = close > open_ ? close : -1;
    const QByteArray inside = close_ < 0 ? text_.mid(open_ + 1) : text_.mid(open_ + 1, close_ - open_ - 1);
    // Two digits make a byte, so a bracket at index 4 gives offset 2.
    placeholder_ = downlink_placeholder(open_ / 2, QString::fromUtf8(inside));
}

QByteArray downlink_payload::text_with(const QByteArray& inserted) const
{
    if (open_ < 0)
        return text_;
    QByteArray out = text_;
    if (close_ < 0)
        out.insert(open_, inserted); // nothing to cut out
    else
        out.replace(open_, close_ - open_ + 1, inserted);
    // The length includes both brackets: with them at 4 and 11, eight characters are replaced.
    return out;
}

QByteArray downlink_payload::bytes() const
{
    return QByteArray::fromHex(text_with(QByteArray()));
}
