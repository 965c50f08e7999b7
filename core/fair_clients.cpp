#include "fair_clients.h"

#include "peer_address.h"

namespace tarvex::fair_clients {

QString byApiKey(const QString& apiKey)
{
    return QStringLiteral("key:") + apiKey;
}

QString bySender(const QString& sender)
{
    return QStringLiteral("sender:") + sender;
}

QString byTokenSubject(const QString& subject)
{
    return QStringLiteral("token:") + subject;
}

QString byPeer(const QHostAddress& peer)
{
    return QStringLiteral("peer:") + peerCapKey(peer);
}

} // namespace tarvex::fair_clients
