#pragma once
// How the APIs name their clients for the fair command pool (fair_pool.h): one name per client
// that must share one part of the pool. The kinds of name never meet: an api key that reads
// like an address is still another client than that address.
//   broker: the request's api key (the first it gives; the first known one once checked), or
//           its reply routing key when it gives none;
//   HTTP:   the subject of its token when tokens are required, else its peer address (an IPv6
//           peer by its /64, as the connection caps count it).
// Names may hold secrets (api keys): they are never logged.
#include <QString>

class QHostAddress;

namespace tarvex::fair_clients {

QString byApiKey(const QString& apiKey);
QString bySender(const QString& sender);
QString byTokenSubject(const QString& subject);
QString byPeer(const QHostAddress& peer);

} // namespace tarvex::fair_clients
