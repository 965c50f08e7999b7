#pragma once
// Who a request's client is on the fair command pool (fair_pool.h) and every other share: one
// name per client that must share one part of the pool, one function per road. A request that
// names a key storage knows is that key's client on both roads, from any address: the key whose
// rights it runs with (commands/frame/client_identity.h decides which), so keys storage does not
// know make no client of their own. A request none of whose keys storage knows, or that names
// none, is
//   broker: its reply routing key (its sender);
//   HTTP:   the subject of its token when tokens are required, else its peer address (an IPv6
//           peer by its /64, as the connection caps count it).
// The kinds of name never meet: an api key that reads like an address is still another client
// than that address. Names may hold secrets (api keys): they are never logged.
#include <QString>

class QHostAddress;

namespace tarvex::fair_clients {

// `knownKey`: the key the request counts as (empty: none storage knows).
QString ofBrokerRequest(const QString& knownKey, const QString& sender);
// `tokenSubject`: the subject of a valid token when tokens are required, else empty.
QString ofHttpRequest(const QString& knownKey, const QString& tokenSubject, const QHostAddress& peer);
// The client of `apiKey`, a key storage knows, on both roads.
QString ofApiKey(const QString& apiKey);

} // namespace tarvex::fair_clients
