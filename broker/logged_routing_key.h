#pragma once
// A routing key as the broker's log lines show it. Client traffic carries the client's API key
// as the first part of its routing key, and a reply goes to whatever key the client named, so
// that first part is masked; the rest (key position, hardware type, protocol, modem id) still
// tells what the message was. Control characters show as '?': a client's key never starts a
// line of its own in the log.
#include <QByteArray>
#include <QString>

namespace tarvex::broker {

// "k1.0.ul.T1.P2.1234" -> "****.0.ul.T1.P2.1234"; a key without a dot -> "****"; "" -> "".
QString logged_routing_key(const QByteArray& routingKey);

} // namespace tarvex::broker
