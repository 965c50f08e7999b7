#pragma once
// The HTTP/1.1 server of the HTTP API, on the Qt event loop of the thread it lives in. It
// accepts connections and calls one request handler per request as soon as the request head
// is in, with the request and its response (see HttpRequest, HttpResponse and HttpConnection
// for what the server guarantees about them). Limits (http_server_settings): the head and body
// sizes, the head and body deadlines and the idle time-out of each connection, the request-body
// bytes held at once by all connections (BodyBudget: a body without room is answered 503), and
// the caps on open connections overall and per peer address (ConnectionGate: a connection over
// a cap is closed at once, unread, with a rate-limited line). The overall cap leaves descriptors to the rest of
// the process: Qt's listener, once out of descriptors, retries its accept at every turn of the
// event loop until one is free again.
//
// It may listen first and be moved to its own thread afterwards; everything it creates lives
// in that thread, and the handler is called there.
#include "connection_gate.h"
#include "http_connection.h"
#include "settings_records.h"

#include <QHostAddress>
#include <QObject>
#include <memory>

class QTcpServer;

namespace tarvex::http {

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(const http_server_settings& limits = http_server_settings(), QObject* parent = nullptr);
    ~HttpServer() override;

    // Starts listening; the handler serves every request from then on. False when the port
    // cannot be bound (errorString() says why).
    bool listen(const QHostAddress& address, quint16 port, RequestHandler handler);
    bool listen(quint16 port, RequestHandler handler) { return listen(QHostAddress::Any, port, std::move(handler)); }
    bool isListening() const;
    quint16 serverPort() const;
    QString errorString() const;
    // Stops accepting connections; the open ones are served on.
    void close();

    // The caps in force (the overall one resolved from the open-file limit when not configured).
    int maxConnections() const { return gate_->quota().maxOpen(); }
    int maxConnectionsPerAddress() const { return gate_->quota().maxPerAddress(); }
    int openConnections() const { return gate_->quota().open(); }
    // Request-body bytes the connections hold now.
    qint64 bufferedBodyBytes() const { return bodyBudget_->held(); }

private:
    void acceptPending();

    QTcpServer* tcp_;
    const http_server_settings limits_;
    std::shared_ptr<const RequestHandler> handler_;
    std::shared_ptr<BodyBudget> bodyBudget_; // shared with the connections, which may outlive this
    ConnectionGate* gate_; // child
};

} // namespace tarvex::http
