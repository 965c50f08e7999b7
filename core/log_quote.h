#pragma once
// How bytes from outside are shown in a log line: at most kMaxQuotedBytes of them, followed by
// the whole length when cut, so that one huge body cannot make one huge log line.
#include <QByteArray>
#include <QString>

namespace log_quote {

constexpr int kMaxQuotedBytes = 1024;

// Upper-case hexadecimal of the first kMaxQuotedBytes bytes; "... (N bytes)" when cut.
inline QString hex(const QByteArray& bytes)
{
    if (bytes.size() <= kMaxQuotedBytes)
        return QString::fromLatin1(bytes.toHex().toUpper());
    return QString::fromLatin1(bytes.left(kMaxQuotedBytes).toHex().toUpper())
        + QStringLiteral("... (%1 bytes)").arg(bytes.size());
}

} // namespace log_quote
