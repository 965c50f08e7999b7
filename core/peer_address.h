#pragma once
// A peer's address as the servers name it: in their log lines (peerAddressText), and under
// their per-address caps (peerCapKey). IPv4 peers of a dual-stack listener take their IPv4 form,
// so that one client has one name.
#include <QString>

class QHostAddress;

namespace tarvex {

QString peerAddressText(const QHostAddress& address);

// The peers that share one per-address cap: an IPv4 peer (IPv4-mapped too) by its address, an
// IPv6 peer by its /64 network ("2001:db8:1:2::/64"), since one host or one customer link is
// commonly given a whole /64 and may pick a new address in it for every connection.
QString peerCapKey(const QHostAddress& address);

} // namespace tarvex
