#pragma once
// The bytes of a reply as they go out: status line, headers, body. The server sets the framing
// itself (Content-Length, Connection, Date), so a handler's own framing headers are dropped,
// and a header whose name or value could split the reply (CR, LF, NUL) never goes out.
#include <QByteArray>
#include <QList>
#include <QPair>

namespace tarvex::http {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct ReplyFraming {
    bool headOnly = false;   // answer to HEAD: the length of the body, not the body
    bool closeAfter = false; // the connection closes after this reply
};

// Reason phrase of a status code; empty for a code the server has no phrase for.
QByteArray reasonPhrase(int status);

// One whole reply. A status outside 100..999 goes out as 500. *unsafeHeaders, when given,
// counts the headers dropped because they could split the reply.
QByteArray encodeReply(int status, const HeaderList& headers, const QByteArray& body, ReplyFraming framing,
                       int* unsafeHeaders = nullptr);

// The status line and headers of a reply whose body has `bodyBytes`, for a body sent after it
// as it is (without copying it into the head).
QByteArray encodeReplyHead(int status, const HeaderList& headers, qint64 bodyBytes, ReplyFraming framing,
                           int* unsafeHeaders = nullptr);
// Whether the body's bytes follow the head (not for HEAD, 1xx, 204 and 304).
bool replyCarriesBody(int status, ReplyFraming framing);

// The interim answer to "expect: 100-continue".
QByteArray continueReply();

// Now in the form of the Date header ("Sun, 06 Nov 1994 08:49:37 GMT"), computed once a second.
QByteArray httpDate();

} // namespace tarvex::http
