#include "relay_listener.h"

#include "accept_pause.h"
#include "connection_gate.h"
#include "handshake_turns.h"
#include "peer_address.h"
#include "relay_diagnostics.h"
#include "upgrade_head.h"

#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <unistd.h>

namespace {

// The child of a connection that exists while it is in its handshakes.
const QString kHandshakeDeadline = QStringLiteral("handshake deadline");

} // namespace

relay_listener::relay_listener(std::optional<QSslConfiguration> tls, tarvex::ConnectionGate& gate,
                               std::chrono::milliseconds handshakeDeadline, HeadTooLong headTooLong, QObject* parent)
    : QTcpServer(parent), tls_(std::move(tls)), gate_(gate), handshakeDeadline_(handshakeDeadline),
      headTooLong_(std::move(headTooLong)),
      webSockets_(new QWebSocketServer(QString(), tls_ ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode,
                                       this)),
      acceptPause_(new tarvex::AcceptPause(this, QStringLiteral("Spectrum relay"))),
      turns_(new handshake_turns(this))
{
    // Its own deadline starts later, at the hand-over; the one from the acceptance comes first.
    webSockets_->setHandshakeTimeout(int(handshakeDeadline_.count()));
    connect(this, &QTcpServer::newConnection, this, &relay_listener::admitPending, Qt::QueuedConnection);
}

void relay_listener::incomingConnection(qintptr descriptor)
{
    acceptPause_->accepted();
    if (QTcpSocket* socket = socketFor(descriptor))
        addPendingConnection(socket); // admitted from the event loop, a turn's worth at a time
}

void relay_listener::admitPending()
{
    while (QTcpSocket* socket = nextPendingConnection()) {
        if (!gate_.admit(socket))
            continue;
        watchHandshake(socket);
        turns_->take(socket, tarvex::peerCapKey(socket->peerAddress()), [this, socket] { startHandshakes(socket); });
    }
}

void relay_listener::startHandshakes(QTcpSocket* socket)
{
    if (auto* secure = qobject_cast<QSslSocket*>(socket))
        startTls(secure);
    else
        readUpgradeHead(socket);
}

// A head sent without end cost Qt's WebSocket server a core while the handshake's time ran: it
// is given a head only once it is whole within the bounds.
void relay_listener::readUpgradeHead(QTcpSocket* socket)
{
    upgrade_head_reader::read(
        socket, [this, socket] { webSockets_->handleConnection(socket); },
        [this, socket](const QString& why) {
            headTooLong_(tarvex::peerAddressText(socket->peerAddress()), why);
            turns_->failed(socket);
            socket->abort();
            socket->deleteLater();
        });
}

QTcpSocket* relay_listener::socketFor(qintptr descriptor)
{
    QTcpSocket* socket = nullptr;
    if (tls_) {
        auto* secure = new QSslSocket(this);
        secure->setSslConfiguration(*tls_);
        socket = secure;
    } else {
        socket = new QTcpSocket(this);
    }
    if (socket->setSocketDescriptor(descriptor))
        return socket;
    WSS_DIAG << "accepted connection dropped: " << socket->errorString();
    delete socket;
    ::close(int(descriptor));
    return nullptr;
}

void relay_listener::watchHandshake(QTcpSocket* socket)
{
    // The timer is the context of what happens only during the handshakes: claim() deletes it.
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(kHandshakeDeadline);
    deadline->setSingleShot(true);
    const QString address = tarvex::peerAddressText(socket->peerAddress());
    connect(deadline, &QTimer::timeout, socket, [socket, address, ms = handshakeDeadline_.count()] {
        WSS_DIAG << "connection of " << address << " closed: handshake not done within " << ms << " ms";
        socket->abort();
        socket->deleteLater();
    });
    // A connection that ends or fails before it is a WebSocket is of no more use.
    connect(socket, &QAbstractSocket::disconnected, deadline, [socket] { socket->deleteLater(); });
    connect(socket, &QAbstractSocket::errorOccurred, deadline, [socket] { socket->deleteLater(); });
    deadline->start(int(handshakeDeadline_.count()));
}

void relay_listener::startTls(QSslSocket* socket)
{
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { readUpgradeHead(socket); });
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this, &relay_listener::sslErrors);
    socket->startServerEncryption();
}

relay_listener::Claim relay_listener::claim(QWebSocket& client)
{
    // One TCP connection per peer address and port on this listener.
    for (QTcpSocket* transport : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (transport->peerPort() == client.peerPort() && transport->peerAddress() == client.peerAddress()) {
            transport->setParent(&client);
            delete transport->findChild<QTimer*>(kHandshakeDeadline, Qt::FindDirectChildrenOnly);
            turns_->done(transport);
            return gate_.finish(transport) ? Claim::Kept : Claim::NoRoom;
        }
    }
    return Claim::NotFound;
}
