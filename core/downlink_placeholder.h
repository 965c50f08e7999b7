#pragma once
// The placeholder of a downlink request: a value the payload gets later, and where. A client
// writes it in brackets inside the payload text ("0102[KEY123]0A"); the request carries it as
// "<byte offset>,<bracketed text>" ("2,KEY123"), the text storage keeps and the device's
// packets hand on to the station. The engine reads it for two things: "TIME" reserves four
// bytes at the offset for the station's clock, "KEY" followed by a device id puts that
// device's key there (for an authorised request only).
//
// Parsed once, where the text enters (a client's payload, storage's row); everyone after
// reads the parts. Copies are cheap and independent; safe on any thread.
#include <QString>
#include <optional>

class downlink_placeholder {
public:
    downlink_placeholder() = default;
    // `marker` (the bracketed text) at byte `offset` of the payload.
    downlink_placeholder(int offset, const QString& marker);
    // The carried text as storage or an older request holds it; any text is taken as it is.
    static downlink_placeholder fromText(const QString& text);

    bool isEmpty() const { return text_.isEmpty(); }
    // "<byte offset>,<bracketed text>"; empty when the request has none.
    const QString& text() const { return text_; }
    // The decimal number before the first comma (blanks around it allowed); 0 when there is none.
    int offset() const { return offset_; }
    // The text after the first comma (the bracketed text); empty when there is no comma.
    QString marker() const;
    bool namesTime() const { return text_.contains(QLatin1String("TIME")); }
    bool namesKey() const { return text_.contains(QLatin1String("KEY")); }
    // The device whose key a "KEY" placeholder names: the text after its first "Y", when that
    // is wholly an unsigned 32-bit decimal number; none otherwise (blanks and signs included).
    std::optional<quint32> keyDevice() const { return key_device_; }

    bool operator==(const downlink_placeholder& other) const { return text_ == other.text_; }
    bool operator!=(const downlink_placeholder& other) const { return text_ != other.text_; }

private:
    QString text_;
    int offset_ = 0;
    std::optional<quint32> key_device_;
};
