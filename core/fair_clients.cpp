/*
 * Names a client by the first identity present, prefixed with its kind so that equal texts of
 * different kinds stay apart.
 */
#include "fair_clients.h"

#include "peer_address.h"

namespace tarvex::fair_clients {

QString ofBrokerRequest(const QString& knownKey, const QString& sender)
{
    if (!knownKey.isEmpty())
        return ofApiKey(knownKey);
    return QStringLiteral("sender:") + sender;
}

QString ofHttpRequest(const QString& knownKey, const QString& tokenSubject, const QHostAddress& peer)
{
    if (!knownKey.isEmpty())
        return ofApiKey(knownKey);
    // Ahead of the address, so token holders behind one address keep separate shares.
    if (!tokenSubject.isEmpty())
        return QStringLiteral("token:") + tokenSubject;
    return QStringLiteral("peer:") + peerCapKey(peer);
}

QString ofApiKey(const QString& apiKey)
{
    return QStringLiteral("key:") + apiKey;
}

} // namespace tarvex::fair_clients
