#include "client_transport.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

bool adoptTransport(QWebSocket& client, QWebSocketServer& listener)
{
    // One TCP connection per peer address and port on this listener.
    for (QTcpSocket* transport : listener.findChildren<QTcpSocket*>()) {
        if (transport->peerPort() == client.peerPort() && transport->peerAddress() == client.peerAddress()) {
            transport->setParent(&client);
            return true;
        }
    }
    return false;
}

QSslSocket* tlsTransport(const QWebSocket& client)
{
    return client.findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly);
}

qint64 unsentBytes(const QWebSocket& client)
{
    const QSslSocket* tls = tlsTransport(client);
    return client.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}
