/*
 * Collects a reply's headers and hands the finished reply to its connection at most once: both
 * ending methods share ended_, so the first call wins.
 */
#include "http_response.h"

#include "http_connection.h"

#include <QIODevice>

namespace tarvex::http {

HttpResponse::HttpResponse(HttpConnection* connection) : connection_(connection) {}

HttpResponse::~HttpResponse() = default;

void HttpResponse::addHeader(const QByteArray& name, const QByteArray& value)
{
    headers_.append(qMakePair(name, value));
}

void HttpResponse::end(const QByteArray& body)
{
    if (ended_)
        return;
    // Set before the hand-over, so a call back into either ending method finds the reply already
    // ended.
    ended_ = true;
    if (connection_)
        connection_->deliver(this, body);
}

void HttpResponse::endWithBodyFrom(std::shared_ptr<QIODevice> body)
{
    if (ended_)
        return;
    ended_ = true;
    // Counts from the current position: 1000 bytes standing at 200 give 800, and a position past
    // the end gives 0.
    if (connection_)
        connection_->deliverFile(this, body, qMax<qint64>(0, body->size() - body->pos()));
}

bool HttpResponse::asksToClose() const
{
    for (const auto& header : headers_) {
        if (header.first.compare("connection", Qt::CaseInsensitive) == 0
            && header.second.trimmed().compare("close", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace tarvex::http
