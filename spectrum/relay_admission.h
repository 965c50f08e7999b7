#pragma once
// Who may use the spectrum relay, and for which stations. With required tokens (the HTTP API's
// HTTP_REQUIRE_TOKEN) a client shows, when it connects, a bearer token the HTTP API would
// accept: the same key and the same check (bearer_token.h). A subscription must name a
// station the radio engine knows, so a client cannot make the relay ask anything of a name
// that no station answers to.
//
// The token comes in the handshake's "Authorization: Bearer <token>" header or, since browsers
// cannot set headers on a WebSocket, in the "token" item of the request URL's query. (A
// Sec-WebSocket-Protocol value would need the server to echo a chosen subprotocol, which
// Qt 5's WebSocket server cannot do; browsers then drop the connection.) The token is a secret:
// the URL is logged only with it masked.
#include "settings_records.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>

class QHostAddress;

struct relay_admission {
    // require_token and the signing key, as the HTTP API has them.
    http_api_settings tokens;
    // Whether the radio engine knows the station; asked on the relay's thread. Empty: none is known.
    std::function<bool(quint32 station)> stationKnown;

    // True when no token is required, or the handshake carries one that is valid now.
    bool admitsClient(const QUrl& requestUrl, const QByteArray& authorization) const;
    // Who an admitted client is (fair_clients.h): with required tokens its token's subject, else
    // (or when the token names none) its peer address, an IPv6 peer by its /64.
    QString clientOf(const QUrl& requestUrl, const QByteArray& authorization, const QHostAddress& peer) const;
    // True when `station` is the plain decimal number of a station the engine knows.
    bool knowsStation(const QString& station) const;
};

// The token of a handshake: from the Authorization header when it holds one, else from the
// URL's "token" query item; empty when neither does.
QByteArray handshakeToken(const QUrl& requestUrl, const QByteArray& authorization);

// `url` with the value of its "token" query item masked, for the log.
QString urlForLog(const QUrl& url);
