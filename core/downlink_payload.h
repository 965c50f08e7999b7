#pragma once
// The payload text of a downlink request from a client: hexadecimal digits with at most one
// bracketed placeholder, for example 0102[KEY123]0A. The one reader of that text: the commands
// and the caller integration take the bytes and the placeholder from it.
//
//   "0102[KEY123]0A"  bytes 01 02 0A, placeholder "2,KEY123", key device 123
//   "01[TIME"         no closing bracket (unterminated): placeholder "1,TIME", nothing cut
//                     out, and the whole text is decoded (digits paired from the end): bytes 00 1E
// A client's text is taken only when it is a payload (fault): the reading above stays for
// texts stored or forwarded before that rule.
#include <QByteArray>
#include <QString>

#include "downlink_placeholder.h"

class downlink_payload {
public:
    // The request's "payload" text (any other JSON value is read as the empty text).
    explicit downlink_payload(const QString& text);

    // What keeps `text` from being a payload, said after the field's name ("holds half a
    // byte"), or an empty text: hexadecimal digits, two to a byte, around at most one
    // placeholder in brackets, which stands after whole bytes (its offset counts them) and
    // is closed. Nothing is then skipped or paired otherwise than written.
    static QString fault(const QString& text);

    // At the byte offset of the first "[" (half its index), the text after it up to the first
    // "]"; none when the text has no "[".
    const downlink_placeholder& placeholder() const { return placeholder_; }
    bool has_placeholder() const { return !placeholder_.isEmpty(); }
    bool names_key() const { return placeholder_.namesKey(); }
    // The device a "KEY" placeholder names; 0 when it names none.
    quint32 key_device() const { return placeholder_.keyDevice().value_or(0); }
    // A "[" without a "]" after it.
    bool unterminated() const { return open_ >= 0 && close_ < 0; }

    // The payload bytes: the text without its bracketed part, decoded as hexadecimal the way
    // QByteArray::fromHex does (other characters skipped, digits paired from the end).
    QByteArray bytes() const;
    // The text with the bracketed part replaced by `inserted`; without a closing bracket
    // nothing is cut out and `inserted` goes in front of the "[".
    QByteArray text_with(const QByteArray& inserted) const;

private:
    QByteArray text_;
    downlink_placeholder placeholder_;
    int open_ = -1;  // index of the first "["
    int close_ = -1; // index of the first "]", when it stands after the "["
};
