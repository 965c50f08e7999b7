/*
 * Splits a received frame into its head fields and samples, and widens packed 5-bit samples to
 * whole bytes. The two steps are separate: parse() leaves the samples as they came, since the
 * frame does not say how they are packed, and the caller that knows the bit depth unpacks them.
 */
#include "spectrum_frame.h"

#include <cstring>

std::optional<spectrum_frame> spectrum_frame::parse(const QByteArray& frame)
{
    if (frame.size() < kHeadBytes)
        return std::nullopt;
    spectrum_frame f;
    f.constant = static_cast<quint8>(frame[4]);
    quint32 bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= quint32(static_cast<quint8>(frame[5 + i])) << (8 * i);
    // The shifts fix the byte order whatever the host's; copying the bits keeps the float's exact
    // pattern.
    std::memcpy(&f.noise, &bits, sizeof f.noise);
    f.samples = frame.mid(kHeadBytes);
    return f;
}

QByteArray unpack5bitSamples(const QByteArray& packed)
{
    constexpr int kGroupBytes = 5;
    constexpr int kSamplesPerGroup = 8;
    // Rounds up, so 7 bytes make 2 groups and 16 samples.
    const int groups = (packed.size() + kGroupBytes - 1) / kGroupBytes;
    QByteArray out(groups * kSamplesPerGroup, '\0');
    for (int g = 0; g < groups; ++g) {
        quint64 value = 0;
        for (int b = 0; b < kGroupBytes; ++b) {
            const int at = g * kGroupBytes + b;
            if (at < packed.size())
                value |= quint64(static_cast<quint8>(packed[at])) << (8 * b);
        }
        for (int j = 0; j < kSamplesPerGroup; ++j) {
            // The first sample sits in bits 35 to 39, the last in bits 0 to 4.
            const unsigned v = unsigned(value >> (35 - 5 * j)) & 31u;
            out[g * kSamplesPerGroup + j] = static_cast<char>(v * 255u / 31u);
        }
    }
    return out;
}
