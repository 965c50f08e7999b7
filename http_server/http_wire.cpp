/*
 * Turns a status, headers and a body into the bytes of a reply. encodeReplyHead() writes
 * everything up to the blank line, and encodeReply() adds the body when replyCarriesBody() allows
 * it; a caller sending the body separately can use the same two steps. Both steps must treat the
 * status alike, or the announced length and the bytes that follow would disagree.
 */
#include "http_wire.h"

#include "clock.h"

#include <QDateTime>
#include <QLocale>
#include <http_parser.h>

#include <cstring>

namespace tarvex::http {

namespace {

bool isFramingHeader(const QByteArray& name)
{
    return name.compare("content-length", Qt::CaseInsensitive) == 0
        || name.compare("transfer-encoding", Qt::CaseInsensitive) == 0
        || name.compare("connection", Qt::CaseInsensitive) == 0
        || name.compare("date", Qt::CaseInsensitive) == 0;
}

// A CR or LF in a value would begin a new line of the head. An empty value passes.
bool isSafe(const QByteArray& text)
{
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

// Refuses an empty name, control characters, spaces and the colon that would end the name early.
// Where char is signed, bytes from 128 up are negative and fail the first comparison too.
bool isHeaderName(const QByteArray& name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        if (c <= ' ' || c == ':' || c == 127)
            return false;
    }
    return true;
}

// 1xx, 204 and 304 replies never carry a body, nor a length (a 304's length would have to be
// that of the representation it stands for).
bool mayHaveBody(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

} // namespace

// The parser library answers "<unknown>" for a code it does not list; that text must not reach the
// status line.
QByteArray reasonPhrase(int status)
{
    const char* text = http_status_str(static_cast<http_status>(status));
    if (text == nullptr || std::strcmp(text, "<unknown>") == 0)
        return QByteArray();
    return QByteArray(text);
}

QByteArray encodeReplyHead(int status, const HeaderList& headers, qint64 bodyBytes, ReplyFraming framing,
                           int* unsafeHeaders)
{
    if (status < 100 || status > 999)
        status = 500;
    int dropped = 0;
    QByteArray out;
    out.reserve(128);
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    // This space stays even when the phrase is empty, as the status line's syntax requires.
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
    for (const auto& header : headers) {
        // Tested first, so a dropped framing header is not counted as unsafe, whatever its value
        // holds.
        if (isFramingHeader(header.first))
            continue;
        if (!isHeaderName(header.first) || !isSafe(header.second)) {
            ++dropped;
            continue;
        }
        out += header.first;
        out += ": ";
        out += header.second;
        out += "\r\n";
    }
    // The length is written for HEAD as well: a 5000-byte body gives "Content-Length: 5000" with
    // no body after it, while a 204 gets no length at all.
    if (mayHaveBody(status)) {
        out += "Content-Length: ";
        out += QByteArray::number(bodyBytes);
        out += "\r\n";
    }
    if (framing.closeAfter)
        out += "Connection: close\r\n";
    out += "Date: ";
    out += httpDate();
    out += "\r\n\r\n";
    // Written even when nothing was dropped, so the caller need not set it beforehand.
    if (unsafeHeaders)
        *unsafeHeaders = dropped;
    return out;
}

bool replyCarriesBody(int status, ReplyFraming framing)
{
    // The same replacement as in encodeReplyHead(). Status 50 goes out as 500 with a length;
    // judged as 50 it would count as bodiless and the client would wait for bytes that never come.
    if (status < 100 || status > 999)
        status = 500;
    return mayHaveBody(status) && !framing.headOnly;
}

QByteArray encodeReply(int status, const HeaderList& headers, const QByteArray& body, ReplyFraming framing,
                       int* unsafeHeaders)
{
    QByteArray out = encodeReplyHead(status, headers, body.size(), framing, unsafeHeaders);
    if (replyCarriesBody(status, framing))
        out += body;
    return out;
}

QByteArray continueReply()
{
    return QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n");
}

QByteArray httpDate()
{
    // One cache per thread, so no lock is needed. The starting -1 differs from the current second,
    // which makes the first call fill the text.
    thread_local qint64 cachedSecond = -1;
    thread_local QByteArray cachedText;
    const qint64 second = tarvex::Clock::nowSecs();
    if (second != cachedSecond) {
        cachedSecond = second;
        const QDateTime now = QDateTime::fromSecsSinceEpoch(second, Qt::UTC);
        // The C locale keeps the day and month names English whatever the system's language, and
        // the quotes make GMT literal text.
        cachedText = QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
    }
    return cachedText;
}

} // namespace tarvex::http
