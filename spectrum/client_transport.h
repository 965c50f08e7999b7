#pragma once
// QWebSocketServer leaves the TCP socket under an accepted WebSocket a child of its own
// listener, so releasing the listener (as every re-listen does) would cut the connection, and
// a closed client's TCP socket would live on until then. The relay hands that TCP socket to
// the WebSocket that runs on it instead, so each connection lives and dies with its client.
#include <QtGlobal>

class QSslSocket;
class QWebSocket;
class QWebSocketServer;

// Makes the TCP socket of `client`, accepted through `listener`, a child of `client`.
// False when it is not found among the listener's sockets.
bool adoptTransport(QWebSocket& client, QWebSocketServer& listener);

// The TLS socket under `client` once adopted; null for a plain connection.
QSslSocket* tlsTransport(const QWebSocket& client);

// Bytes given to `client` that have not reached the network yet: the WebSocket's own buffer
// and, under TLS, the encrypted bytes its transport still holds.
qint64 unsentBytes(const QWebSocket& client);
