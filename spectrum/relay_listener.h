#pragma once
// The relay's listening port, built anew at every (re-)listen, taking connections a turn's
// worth at a time from a deep queue (listen_backlog.h). Each TCP connection passes the relay's
// ConnectionGate first (one over its address's cap, or without a descriptor for its
// handshakes, is closed at once, before any TLS) and counts there in its handshakes; it waits
// for its address's turn (handshake_turns), then the listener runs the TLS handshake itself
// when the relay is secure, reads the WebSocket request head within its bounds (upgrade_head: a
// connection past them is closed at once) and hands the connection, its head unread, to its
// QWebSocketServer for the WebSocket handshake, whose finished WebSockets come out of
// webSockets(). A connection that is no WebSocket `handshakeDeadline` after it was accepted is
// closed. Connections still in their
// handshakes go with the listener; a WebSocket claimed (claim()) counts as finished at the gate
// and no longer depends on the listener. Should accepting fail for want of descriptors, the
// listener pauses and tries again later (AcceptPause). Lives in the relay's thread.
#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QTcpServer>
#include <chrono>
#include <functional>
#include <optional>

class QSslSocket;
class QWebSocket;
class QWebSocketServer;
class handshake_turns;

namespace tarvex {
class AcceptPause;
class ConnectionGate;
}

class relay_listener : public QTcpServer {
    Q_OBJECT
public:
    // Told of a connection closed for a request head past its bounds: its address, and why.
    using HeadTooLong = std::function<void(const QString& address, const QString& why)>;

    // Plain WebSocket without `tls`. `gate` outlives the listener.
    relay_listener(std::optional<QSslConfiguration> tls, tarvex::ConnectionGate& gate,
                   std::chrono::milliseconds handshakeDeadline, HeadTooLong headTooLong, QObject* parent);

    // Hands out the connections whose handshakes are done (newConnection, nextPendingConnection).
    QWebSocketServer& webSockets() { return *webSockets_; }

    enum class Claim {
        Kept,     // the client owns its connection now
        NotFound, // not among this listener's connections: it stays with the listener
        NoRoom,   // no finished connection's room at the gate: close the client at once
    };
    // Makes the TCP connection under `client`, just handed out, a child of `client` (so it lives
    // and dies with its client, not with this listener), ends its handshake deadline and its
    // address's turn, and counts it as finished at the gate.
    Claim claim(QWebSocket& client);

signals:
    void sslErrors(const QList<QSslError>& errors);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void admitPending();
    QTcpSocket* socketFor(qintptr descriptor);
    void watchHandshake(QTcpSocket* socket);
    void startHandshakes(QTcpSocket* socket);
    void startTls(QSslSocket* socket);
    void readUpgradeHead(QTcpSocket* socket);

    const std::optional<QSslConfiguration> tls_;
    tarvex::ConnectionGate& gate_;
    const std::chrono::milliseconds handshakeDeadline_;
    const HeadTooLong headTooLong_;
    QWebSocketServer* webSockets_; // child
    tarvex::AcceptPause* acceptPause_; // child
    handshake_turns* turns_; // child
};
