#pragma once
// A socket that claims to come from an address, as an accepted one would: what the connection
// caps and the descriptor budget read of a peer.
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

class SocketFrom : public QTcpSocket {
public:
    explicit SocketFrom(const QString& address) { setPeerAddress(QHostAddress(address)); }
};
