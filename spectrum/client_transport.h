#pragma once
// The TCP connection under a relay client. The relay's listener hands it to the WebSocket that
// runs on it (relay_listener::claim), so each connection lives and dies with its client.
#include <QtGlobal>

class QSslSocket;
class QWebSocket;

// The TLS socket under `client` once claimed; null for a plain connection.
QSslSocket* tlsTransport(const QWebSocket& client);

// Bytes given to `client` that have not reached the network yet: the WebSocket's own buffer
// and, under TLS, the encrypted bytes its transport still holds.
qint64 unsentBytes(const QWebSocket& client);
