/*
 * Turns a peer's address into text for logs and cap keys; whatever is not true IPv6 gets the same
 * text from both functions.
 */
#include "peer_address.h"

#include <QHostAddress>

namespace tarvex {

namespace {

constexpr int kIPv6CapPrefixBytes = 8; // a /64

} // namespace

QString peerAddressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

QString peerCapKey(const QHostAddress& address)
{
    bool isV4 = false;
    address.toIPv4Address(&isV4);
    if (isV4 || address.protocol() != QAbstractSocket::IPv6Protocol)
        return peerAddressText(address);
    Q_IPV6ADDR network = address.toIPv6Address();
    // Bytes 8 to 15 tell hosts of one /64 apart; clearing them gives those hosts one key.
    for (int i = kIPv6CapPrefixBytes; i < 16; ++i)
        network[i] = 0;
    return QHostAddress(network).toString() + QStringLiteral("/64");
}

} // namespace tarvex
