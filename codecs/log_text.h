#pragma once
// How a received station body is quoted in a log line: read as a zero-terminated 8-bit text
// (bytes up to the first zero byte, each one Latin-1 character), control bytes escaped so a
// body cannot forge or break log lines, and at most 1 KiB shown, with the byte count when cut.
#include <QByteArray>
#include <QString>

#include "log_quote.h"

namespace codec_log {

constexpr int kMaxQuotedBytes = log_quote::kMaxQuotedBytes;

inline QString quoteBody(const QByteArray& body)
{
    const int len = int(qstrnlen(body.constData(), uint(body.size())));
    const int shown = len < kMaxQuotedBytes ? len : kMaxQuotedBytes;
    QString out;
    out.reserve(shown + 16);
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < shown; ++i) {
        const uchar c = uchar(body[i]);
        if (c < 0x20 || c == 0x7F) {
            out += QLatin1String("\\x");
            out += QLatin1Char(hex[c >> 4]);
            out += QLatin1Char(hex[c & 0xF]);
        } else {
            out += QChar(ushort(c));
        }
    }
    if (shown < len)
        out += QStringLiteral("... (%1 bytes)").arg(body.size());
    return out;
}

} // namespace codec_log
