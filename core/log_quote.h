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

namespace detail {

// `bytes` as they stand, but every control character (and DEL) as \xNN, so that the quote
// stays on its line; at most kMaxQuotedBytes bytes of quote. Sets `all` when nothing was cut.
inline QString escaped(const QByteArray& bytes, bool* all)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray out;
    int used = 0;
    for (; used < bytes.size(); ++used) {
        const uchar c = uchar(bytes[used]);
        const bool control = c < 0x20 || c == 0x7F;
        if (out.size() + (control ? 4 : 1) > kMaxQuotedBytes)
            break;
        if (control) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += char(c);
        }
    }
    *all = used == bytes.size();
    return QString::fromUtf8(out); // a character cut in two shows as U+FFFD
}

} // namespace detail

// UTF-8 text from outside: at most kMaxQuotedBytes bytes of it, control characters as \xNN;
// "... (N bytes)" when cut.
inline QString text(const QByteArray& utf8)
{
    bool all = false;
    const QString quoted = detail::escaped(utf8, &all);
    return all ? quoted : quoted + QStringLiteral("... (%1 bytes)").arg(utf8.size());
}

// The same for a text already decoded; "... (N characters)" when cut. Converts no more of a
// long text than the quote can show.
inline QString text(const QString& s)
{
    bool all = false;
    const QString quoted = detail::escaped(s.left(kMaxQuotedBytes).toUtf8(), &all);
    return all && s.size() <= kMaxQuotedBytes ? quoted : quoted + QStringLiteral("... (%1 characters)").arg(s.size());
}

} // namespace log_quote
