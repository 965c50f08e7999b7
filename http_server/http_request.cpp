#include "http_request.h"

namespace tarvex::http {

namespace {

// Origin form is taken apart by hand: QUrl would read "//a/b" as a host "a".
QUrl urlOfTarget(const QByteArray& target)
{
    if (!target.startsWith('/'))
        return QUrl::fromEncoded(target, QUrl::TolerantMode);
    QUrl url;
    int end = target.indexOf('#');
    if (end < 0)
        end = target.size();
    const int question = target.indexOf('?');
    const int pathEnd = (question >= 0 && question < end) ? question : end;
    url.setPath(QString::fromUtf8(target.constData(), pathEnd), QUrl::TolerantMode);
    if (pathEnd < end)
        url.setQuery(QString::fromUtf8(target.constData() + pathEnd + 1, end - pathEnd - 1), QUrl::TolerantMode);
    return url;
}

} // namespace

HttpRequest::HttpRequest(const HttpRequestHead& head, const QString& remoteAddress, quint16 remotePort,
                         std::shared_ptr<UnsentReplies> replies, const QString& addressKey)
    : head_(head), url_(urlOfTarget(head.target)), remoteAddress_(remoteAddress), remotePort_(remotePort),
      replies_(std::move(replies)), addressKey_(addressKey)
{
}

std::shared_ptr<UnsentReplies::Claim> HttpRequest::replyClaim()
{
    if (!claim_)
        claim_ = std::make_shared<UnsentReplies::Claim>(replies_, addressKey_);
    return claim_;
}

void HttpRequest::releaseReplyClaim()
{
    if (claim_)
        claim_->release();
}

// The reply may still be made elsewhere: no one will take it now, so it stops holding room.
HttpRequest::~HttpRequest()
{
    if (claim_)
        claim_->abandon();
}

void HttpRequest::appendBody(const char* data, size_t length)
{
    if (collecting_)
        body_.append(data, static_cast<int>(length));
}

void HttpRequest::markComplete()
{
    complete_ = true;
    emit end();
}

} // namespace tarvex::http
