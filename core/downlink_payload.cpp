#include "downlink_payload.h"

downlink_payload::downlink_payload(const QString& text) : text_(text.toLocal8Bit())
{
    open_ = text_.indexOf('[');
    if (open_ < 0)
        return;
    const int close = text_.indexOf(']');
    close_ = close > open_ ? close : -1;
    const QByteArray inside = close_ < 0 ? text_.mid(open_ + 1) : text_.mid(open_ + 1, close_ - open_ - 1);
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
    return out;
}

QByteArray downlink_payload::bytes() const
{
    return QByteArray::fromHex(text_with(QByteArray()));
}
