/*
 * Finds a client's TLS socket among its direct children, where relay_listener::claim() puts it,
 * and sums both buffers' unsent bytes.
 */
#include "client_transport.h"

#include <QSslSocket>
#include <QWebSocket>

QSslSocket* tlsTransport(const QWebSocket& client)
{
    return client.findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly);
}

qint64 unsentBytes(const QWebSocket& client)
{
    const QSslSocket* tls = tlsTransport(client);
    return client.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}
