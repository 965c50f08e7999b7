#pragma once
// The bearer token that HTTP clients may send ("authorization: bearer <token>") and its check.
// A token is three "."-separated parts: Base64 of a JSON header (unused), Base64 of a JSON
// object of claims, and the signature: the URL-safe Base64 of the 32 lower-case hex digits of
// HMAC-MD5(signing key, part1 "." part2), over the two parts exactly as sent. The first two
// parts are read in either Base64 alphabet, leniently (foreign characters skipped, padding
// optional). A token counts only when its signature is right and its "exp" lies in the future;
// otherwise the context is empty and not valid. The signing key is a secret: never logged, and
// not kept in the context. The MAC is compared in constant time.
#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace tarvex::http {

struct HttpContext {
    QString userName;
    QString userRole;
    QString user_id;
    QString apiKey;
    QDateTime exp; // UTC; null unless valid
    bool valid = false;
};

// HMAC-MD5 (RFC 2104) of `message` under `key`.
QByteArray hmacMd5(const QByteArray& key, const QByteArray& message);

// Equal lengths and equal bytes, in time that depends only on the lengths.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b);

// The token of an "authorization" header value: split at every single blank into exactly two
// pieces, the first "bearer" in any case. Empty when the value has another form.
QByteArray bearerTokenOf(const QByteArray& authorization);

// Checks `token` with `signKey` (its UTF-8 bytes key the MAC) at `nowSecs` (Unix seconds).
HttpContext checkBearerToken(const QByteArray& token, const QString& signKey, qint64 nowSecs);

// Whom a token speaks for: its user_id, else its user name, else its api key; empty when the
// token is not valid or names none.
QString tokenSubject(const HttpContext& token);

} // namespace tarvex::http
