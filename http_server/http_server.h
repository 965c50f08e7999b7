#pragma once
// The HTTP/1.1 server of the HTTP API, on the Qt event loop of the thread it lives in. It
// accepts connections and calls one request handler per request as soon as the request head
// is in, with the request and its response (see HttpRequest, HttpResponse and HttpConnection
// for what the server guarantees about them); an optional head admission may refuse a request
// before that, before anything of its body is read. Limits (http_server_settings): the head and
// body sizes, the head deadline, the body's minimum rate and the idle time-out of each
// connection; the request-body bytes held at once by all connections and by one peer address,
// with a part kept for small bodies (BodyBudget: a body without room waits a while, unread, or
// is answered 503); the reply
// bytes left unread by all clients and by the clients of one address (UnsentReplies: a large
// reply over either is refused with 503); and the caps on open connections overall and per peer
// address, and the process's descriptor budget (ConnectionGate: a connection counts in its
// handshakes until its first request head is whole, then as finished; when the overall cap or the
// budget is full, the address holding the most gives way to a lighter newcomer, and connections
// in their handshakes, this server's or the relay's, give way to a newcomer of either, one not
// done with them within a second first; a connection without room is closed at once,
// unanswered, with a rate-limited line). Refused requests are counted in one rate-limited line
// (RequestRefusals). Should accepting fail for want of descriptors all the same, the listener
// pauses and tries again later (AcceptPause); its queue of connections not accepted yet is
// deeper than Qt's, and taken a turn's worth at a time (listen_backlog.h).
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

namespace tarvex {
class AcceptPause;
}

namespace tarvex::http {

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(const http_server_settings& limits = http_server_settings(), QObject* parent = nullptr);
    ~HttpServer() override;

    // Starts listening; the handler serves every request from then on. False when the port
    // cannot be bound (errorString() says why).
    // `admission`, when given, is asked about every request head first (HeadAdmission).
    bool listen(const QHostAddress& address, quint16 port, RequestHandler handler, HeadAdmission admission = {});
    bool listen(quint16 port, RequestHandler handler, HeadAdmission admission = {})
    {
        return listen(QHostAddress::Any, port, std::move(handler), std::move(admission));
    }
    bool isListening() const;
    quint16 serverPort() const;
    QString errorString() const;
    // Stops accepting connections; the open ones are served on.
    void close();

    // The caps in force (the overall one resolved from the open-file limit when not configured).
    int maxConnections() const { return gate_->quota().maxOpen(); }
    int maxConnectionsPerAddress() const { return gate_->quota().maxPerAddress(); }
    int openConnections() const { return gate_->quota().open(); }
    // Request-body bytes the connections hold now, in all and for one address (its peerCapKey).
    qint64 bufferedBodyBytes() const { return shared_.bodies->held(); }
    qint64 bufferedBodyBytesFrom(const QString& addressKey) const { return shared_.bodies->heldFrom(addressKey); }
    // Whether the clients of one address closed a body before it was whole lately.
    bool bodiesChurnFrom(const QString& addressKey) const { return shared_.bodies->churning(addressKey); }
    // Reply bytes not yet taken by the kernel, in all and for one address.
    qint64 unsentReplyBytes() const { return shared_.unsent->held(); }
    qint64 unsentReplyBytesFor(const QString& addressKey) const { return shared_.unsent->heldFor(addressKey); }
    // Requests refused or cut since the server started.
    qint64 refusedRequests() const { return shared_.refusals->total(); }

private:
    void acceptPending();

    QTcpServer* tcp_;
    const http_server_settings limits_;
    ConnectionShared shared_; // with the connections, which may outlive this
    ConnectionGate* gate_; // child
    AcceptPause* acceptPause_; // child of tcp_
};

} // namespace tarvex::http
