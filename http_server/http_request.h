#pragma once
// One HTTP request as the server hands it to its request handler, once the head is in: URL,
// method, headers (lower-case names), the peer, and the body, which the handler asks for with
// collectData() inside its callback and reads after `end`.
//
// The server owns the object. It is deleted (QObject::destroyed) when the next request on the
// same connection begins or when the connection goes away; `end` is emitted at most once, and
// never for a request whose connection went away first. Children of the request (a router,
// say) go with it.
#include "http_request_parser.h"
#include "unsent_replies.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

namespace tarvex::http {

class HttpConnection;

class HttpRequest : public QObject {
    Q_OBJECT
public:
    ~HttpRequest() override;

    // The request target as a URL. For the usual origin form ("/path?query") path and query are
    // taken as sent, so url().path(QUrl::FullyDecoded) decodes percent escapes and repeated
    // slashes stay; "*" and absolute URLs are parsed as URLs.
    const QUrl& url() const { return url_; }
    // The request target as sent, its escapes as they came (url() mends some of them).
    const QByteArray& target() const { return head_.target; }
    // "GET", "POST", "HEAD", ...
    QString methodString() const { return QString::fromLatin1(head_.method); }
    // Header names in lower case; a repeated field is joined with ", ".
    const QHash<QByteArray, QByteArray>& headers() const { return head_.headers; }
    QByteArray header(const QByteArray& lowerCaseName) const { return head_.headers.value(lowerCaseName); }
    // The peer's address ("127.0.0.1"; an IPv4 peer of a dual-stack socket in IPv4 form) and port.
    const QString& remoteAddress() const { return remoteAddress_; }
    quint16 remotePort() const { return remotePort_; }

    // Keep the body as it arrives (within the server's body limit). Call it from the request
    // callback: bytes that arrived before the call are not kept. The server lets the body go
    // once the request is complete and its reply written.
    void collectData() { collecting_ = true; }
    const QByteArray& collectedData() const { return body_; }
    // The whole request, body included, has been received (`end` has been emitted).
    bool isComplete() const { return complete_; }

    // The room of this request's reply among the unread replies the server holds, for a reply
    // made on another thread to take as it is written (UnsentReplies::Claim). It counts for the
    // peer's address until the reply is written, which then counts itself, or until this request
    // goes (the claim then grows no more); a reply larger than its claim must find room for the
    // rest when it is written. The same claim on every call.
    std::shared_ptr<UnsentReplies::Claim> replyClaim();

signals:
    // The whole request, body included, has been received.
    void end();

private:
    friend class HttpConnection;
    HttpRequest(const HttpRequestHead& head, const QString& remoteAddress, quint16 remotePort,
                std::shared_ptr<UnsentReplies> replies, const QString& addressKey);
    // The bytes the reply's claim holds now.
    qint64 claimedReplyBytes() const { return claim_ ? claim_->bytes() : 0; }
    // The reply was written (it counts itself now) or withheld: its claim holds nothing more.
    void releaseReplyClaim();
    void appendBody(const char* data, size_t length);
    void releaseBody() { body_ = QByteArray(); }
    void markComplete();

    HttpRequestHead head_;
    QUrl url_;
    QString remoteAddress_;
    quint16 remotePort_;
    QByteArray body_;
    bool collecting_ = false;
    bool complete_ = false;
    std::shared_ptr<UnsentReplies> replies_;
    QString addressKey_;
    std::shared_ptr<UnsentReplies::Claim> claim_;
};

} // namespace tarvex::http
