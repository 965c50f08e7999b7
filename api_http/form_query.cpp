#include "form_query.h"

#include "json_text_fault.h"
#include "request_refused.h"

namespace tarvex::http {

namespace {

using codec_json::text_fault;

bool isHexDigit(char c)
{
    const char lower = char(c | 0x20);
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

// `text` with "+" as a space and every "%XX" as its byte; anything else as it stands.
QByteArray formDecoded(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            out += QByteArray::fromHex(text.mid(i + 1, 2));
            i += 2;
        } else {
            out += c == '+' ? ' ' : c;
        }
    }
    return out;
}

// The decoded bytes as `text`; false when they are no UTF-8 (`text` then holds U+FFFD in the
// place of each fault, as it reads back as other bytes).
bool asUtf8(const QByteArray& bytes, QString* text)
{
    *text = QString::fromUtf8(bytes.constData(), bytes.size()); // the whole, a zero byte too
    return text->toUtf8() == bytes;
}

[[noreturn]] void refuse(text_fault::kind what, const QString& name)
{
    throw request_refused(text_fault{what, {text_fault::step{codec_json::named_key(name), -1}}}.text());
}

} // namespace

QByteArray queryOfTarget(const QByteArray& target)
{
    int end = target.indexOf('#');
    if (end < 0)
        end = target.size();
    const int question = target.indexOf('?');
    if (question < 0 || question > end)
        return QByteArray();
    return target.mid(question + 1, end - question - 1);
}

namespace helpers {

std::map<QString, QString> parseQuery(const QByteArray& query)
{
    std::map<QString, QString> pairs;
    for (const QByteArray& piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        const int eq = piece.indexOf('=');
        QString name, value;
        if (!asUtf8(formDecoded(eq < 0 ? piece : piece.left(eq)), &name))
            refuse(text_fault::kind::key_not_utf8, name);
        if (pairs.count(name))
            refuse(text_fault::kind::repeated_key, name);
        if (!asUtf8(formDecoded(eq < 0 ? QByteArray() : piece.mid(eq + 1)), &value))
            refuse(text_fault::kind::text_not_utf8, name);
        pairs.emplace(name, value);
    }
    return pairs;
}

} // namespace helpers

} // namespace tarvex::http
