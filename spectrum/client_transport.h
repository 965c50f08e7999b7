#pragma once
// QWebSocketServer leaves the TCP socket under an accepted WebSocket a child of its own
// listener, so releasing the listener (as every re-listen does) would cut the connection, and
// a closed client's TCP socket would live on until then. The relay hands that TCP socket to
// the WebSocket that runs on it instead, so each connection lives and dies with its client.
class QWebSocket;
class QWebSocketServer;

// Makes the TCP socket of `client`, accepted through `listener`, a child of `client`.
// False when it is not found among the listener's sockets.
bool adoptTransport(QWebSocket& client, QWebSocketServer& listener);
