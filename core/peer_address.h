#pragma once
// A peer's address as the servers name it, in their log lines and under their per-address
// caps: IPv4 peers of a dual-stack listener in their IPv4 form, so that one client has one name.
#include <QString>

class QHostAddress;

namespace tarvex {

QString peerAddressText(const QHostAddress& address);

} // namespace tarvex
