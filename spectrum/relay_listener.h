#pragma once
// The relay's listening port, built anew at every (re-)listen. Each TCP connection passes the
// relay's ConnectionGate first (one over a cap is closed at once, before any TLS); the listener
// then runs the TLS handshake itself when the relay is secure and hands the connection to its
// QWebSocketServer for the WebSocket handshake, whose finished WebSockets come out of
// webSockets(). A connection that is no WebSocket `handshakeDeadline` after it was accepted is
// closed. Connections still in their handshakes go with the listener; a WebSocket claimed
// (claim()) no longer depends on it. Should accepting fail for want of descriptors, the listener
// pauses and tries again later (AcceptPause). Lives in the relay's thread.
#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QTcpServer>
#include <chrono>
#include <optional>

class QSslSocket;
class QWebSocket;
class QWebSocketServer;

namespace tarvex {
class AcceptPause;
class ConnectionGate;
}

class relay_listener : public QTcpServer {
    Q_OBJECT
public:
    // Plain WebSocket without `tls`. `gate` outlives the listener.
    relay_listener(std::optional<QSslConfiguration> tls, tarvex::ConnectionGate& gate,
                   std::chrono::milliseconds handshakeDeadline, QObject* parent);

    // Hands out the connections whose handshakes are done (newConnection, nextPendingConnection).
    QWebSocketServer& webSockets() { return *webSockets_; }

    // Makes the TCP connection under `client`, just handed out, a child of `client` (so it lives
    // and dies with its client, not with this listener) and ends its handshake deadline. False
    // when it is not found among this listener's connections.
    bool claim(QWebSocket& client);

signals:
    void sslErrors(const QList<QSslError>& errors);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QTcpSocket* socketFor(qintptr descriptor);
    void watchHandshake(QTcpSocket* socket);
    void startTls(QSslSocket* socket);

    const std::optional<QSslConfiguration> tls_;
    tarvex::ConnectionGate& gate_;
    const std::chrono::milliseconds handshakeDeadline_;
    QWebSocketServer* webSockets_; // child
    tarvex::AcceptPause* acceptPause_; // child
};
