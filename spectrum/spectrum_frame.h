#pragma once
// One spectrum frame as a station sends it: four bytes the relay does not read, the "const"
// byte, the noise as a little-endian float32, then the samples (one byte each, or packed
// 5-bit samples). A frame is usable only when its 9-byte head is complete.
#include <QByteArray>
#include <QtGlobal>
#include <optional>

struct spectrum_frame {
    static constexpr int kHeadBytes = 9;

    quint8 constant = 0;
    float noise = 0;
    QByteArray samples; // as received, before any unpacking

    // nullopt for a frame shorter than its head.
    static std::optional<spectrum_frame> parse(const QByteArray& frame);
};

// Packed 5-bit samples to one byte per sample. The bytes go in groups of five (the last group
// completed with zero bytes); each group is a 40-bit little-endian value whose eight 5-bit
// fields, most significant first, become the bytes v * 255 / 31.
QByteArray unpack5bitSamples(const QByteArray& packed);
