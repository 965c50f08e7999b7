/*
 * Decides from a handshake's URL and Authorization header whether a client may connect and whom it
 * counts as. Both answers read the token through handshakeToken(), so the token that admits a
 * client also names it. Station names are checked separately, through the stationKnown callback.
 */
#include "relay_admission.h"

#include "bearer_token.h"
#include "clock.h"
#include "fair_clients.h"

#include <QUrlQuery>

namespace {

const QString kTokenItem = QStringLiteral("token");

} // namespace

bool relay_admission::admitsClient(const QUrl& requestUrl, const QByteArray& authorization) const
{
    if (!tokens.require_token)
        return true;
    const QByteArray token = handshakeToken(requestUrl, authorization);
    return tarvex::http::checkBearerToken(token, tokens.token_sign_key, tarvex::Clock::nowSecs()).valid;
}

QString relay_admission::clientOf(const QUrl& requestUrl, const QByteArray& authorization, const QHostAddress& peer) const
{
    QString subject;
    // Without required tokens a token sent anyway is not read, and the peer address decides.
    if (tokens.require_token)
        subject = tarvex::http::tokenSubject(tarvex::http::checkBearerToken(
            handshakeToken(requestUrl, authorization), tokens.token_sign_key, tarvex::Clock::nowSecs()));
    return tarvex::fair_clients::ofHttpRequest(QString(), subject, peer);
}

bool relay_admission::knowsStation(const QString& station) const
{
    // Only the plain decimal form: the request goes to "station_cmd." + the text as given.
    bool isNumber = false;
    // "007" parses to 7 but prints back as "7", so it is refused.
    const quint32 id = station.toUInt(&isNumber, 10);
    return isNumber && QString::number(id) == station && stationKnown && stationKnown(id);
}

QByteArray handshakeToken(const QUrl& requestUrl, const QByteArray& authorization)
{
    const QByteArray fromHeader = tarvex::http::bearerTokenOf(authorization);
    // A header token wins even when invalid; the URL's is then not tried.
    if (!fromHeader.isEmpty())
        return fromHeader;
    return QUrlQuery(requestUrl).queryItemValue(kTokenItem, QUrl::FullyDecoded).toUtf8();
}

QString urlForLog(const QUrl& url)
{
    QUrlQuery query(url);
    if (!query.hasQueryItem(kTokenItem))
        return url.toString();
    // Removes every duplicate: "token=a&token=b" ends as a single "token=****", after the other
    // items.
    query.removeAllQueryItems(kTokenItem);
    query.addQueryItem(kTokenItem, QStringLiteral("****"));
    QUrl masked = url;
    masked.setQuery(query);
    return masked.toString();
}
