#pragma once
// Who a request's client is on the fair command pool (fair_pool.h): one name per client that
// must share one part of the pool, one function per road. A request that names an api key is
// that key's client on both roads: its first key until its checks have run, then the first of
// its keys that storage knows (ofApiKey), so unknown keys put before a real one make no client
// of their own. A request that names none is
//   broker: its reply routing key (its sender);
//   HTTP:   the subject of its token when tokens are required, else its peer address (an IPv6
//           peer by its /64, as the connection caps count it).
// The kinds of name never meet: an api key that reads like an address is still another client
// than that address. Names may hold secrets (api keys): they are never logged.
#include <QString>

class QHostAddress;

namespace tarvex::fair_clients {

// `firstApiKey`: the first key the request gives, unchecked (empty: none).
QString ofBrokerRequest(const QString& firstApiKey, const QString& sender);
// `tokenSubject`: the subject of a valid token when tokens are required, else empty.
QString ofHttpRequest(const QString& firstApiKey, const QString& tokenSubject, const QHostAddress& peer);
// The client of `apiKey`: a request's once its checks found that key the first of its keys that
// storage knows, on both roads.
QString ofApiKey(const QString& apiKey);

} // namespace tarvex::fair_clients
