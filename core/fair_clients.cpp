#include "fair_clients.h"

#include "peer_address.h"

namespace tarvex::fair_clients {

QString ofBrokerRequest(const QString& firstApiKey, const QString& sender)
{
    if (!firstApiKey.isEmpty())
        return ofApiKey(firstApiKey);
    return QStringLiteral("sender:") + sender;
}

QString ofHttpRequest(const QString& firstApiKey, const QString& tokenSubject, const QHostAddress& peer)
{
    if (!firstApiKey.isEmpty())
        return ofApiKey(firstApiKey);
    if (!tokenSubject.isEmpty())
        return QStringLiteral("token:") + tokenSubject;
    return QStringLiteral("peer:") + peerCapKey(peer);
}

QString ofApiKey(const QString& apiKey)
{
    return QStringLiteral("key:") + apiKey;
}

} // namespace tarvex::fair_clients
