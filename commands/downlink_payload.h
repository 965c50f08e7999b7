#pragma once
// The payload text of a downlink command: hexadecimal digits with at most one bracketed
// placeholder, for example 0102[KEY123]0A. The placeholder names what the engine writes
// into the payload when it queues the downlink ("TIME", or "KEY" and a device id for that
// device's key) and the byte offset where it goes.
//
//   "0102[KEY123]0A"  bytes 01 02 0A, placeholder "2,KEY123", key device 123
//   "01[TIME"         no closing bracket: placeholder "1,TIME", nothing cut out, and the
//                     whole text is decoded (digits paired from the end): bytes 00 1E
#include <QByteArray>
#include <QString>

class downlink_payload {
public:
    // The request's "payload" text (any other JSON value is read as the empty text).
    explicit downlink_payload(const QString& text);

    // "<byte offset>,<bracketed text>", empty when the text has no "[".
    const QString& placeholder() const { return placeholder_; }
    bool has_placeholder() const { return !placeholder_.isEmpty(); }
    bool names_key() const { return placeholder_.contains(QLatin1String("KEY")); }
    // The device whose key a "KEY" placeholder names: the digits after its first "Y"; 0 when
    // they are not wholly an unsigned decimal number.
    quint32 key_device() const;

    // The payload bytes: the text without its bracketed part, decoded as hexadecimal the way
    // QByteArray::fromHex does (other characters skipped, digits paired from the end).
    QByteArray bytes() const;
    // The text with the bracketed part replaced by `inserted`; without a closing bracket
    // nothing is cut out and `inserted` goes in front of the "[".
    QByteArray text_with(const QByteArray& inserted) const;

private:
    QByteArray text_;
    QString placeholder_;
    int open_ = -1;  // index of the first "["
    int close_ = -1; // index of the first "]", when it stands after the "["
};
