#include "client_transport.h"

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
