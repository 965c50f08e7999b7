#pragma once
// The reply to one HTTP request: status, headers and a body written whole with end(), or read
// from a file as it goes out with endWithBodyFrom(). The server frames it (Content-Length,
// Connection, Date), answers HEAD without the body bytes, and writes it only while the
// connection is there and in request order: a reply is never written to a connection that is
// gone, and a second end() does nothing.
//
// The server owns the object and deletes it (QObject::destroyed) with its request: when the
// next request on the connection begins or when the connection goes away. Code that answers
// later keeps a QPointer or watches `destroyed`.
#include "http_wire.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class QIODevice;

namespace tarvex::http {

class HttpConnection;

class HttpResponse : public QObject {
    Q_OBJECT
public:
    ~HttpResponse() override;

    void setStatusCode(int status) { status_ = status; }
    int statusCode() const { return status_; }
    // Adds one header line (repeat a name for several lines). Framing headers are the server's
    // own and are dropped; a "connection: close" here closes the connection after the reply.
    void addHeader(const QByteArray& name, const QByteArray& value);
    const HeaderList& headers() const { return headers_; }

    // Writes the reply (status 200 unless set) with this body and finishes it.
    void end(const QByteArray& body = QByteArray());
    // The same with the bytes of `body` from where it stands to its end (a file opened for
    // reading), read a piece at a time as the client takes them: never held whole.
    void endWithBodyFrom(std::shared_ptr<QIODevice> body);
    bool isEnded() const { return ended_; }

private:
    friend class HttpConnection;
    explicit HttpResponse(HttpConnection* connection);
    // The connection is gone or answered in its place: nothing more goes out.
    void detach() { connection_ = nullptr; }
    bool asksToClose() const;

    HttpConnection* connection_;
    int status_ = 200;
    HeaderList headers_;
    bool ended_ = false;
};

} // namespace tarvex::http
