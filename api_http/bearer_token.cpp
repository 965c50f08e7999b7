/*
 * Turns an authorization header into a checked HttpContext: bearerTokenOf cuts out the token,
 * checkBearerToken verifies the signature before it reads a claim, and tokenSubject picks a name
 * from the result. A token that fails the signature or expiry check yields the same empty context,
 * with no reason given.
 */
#include "bearer_token.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMessageAuthenticationCode>
#include <limits>

#include "json_duplicate_keys.h"

namespace tarvex::http {

namespace {

// Lenient Base64 in either alphabet: "-" and "_" read as "+" and "/"; other foreign
// characters are skipped and missing padding is accepted (Qt's non-strict decoder).
QByteArray fromEitherBase64(QByteArray text)
{
    text.replace('-', '+').replace('_', '/');
    return QByteArray::fromBase64(text);
}

// The signature part: URL-safe alphabet only, with the same leniency.
QByteArray fromUrlSafeBase64(const QByteArray& text)
{
    return QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding);
}

QString textClaim(const QJsonObject& claims, const char* name)
{
    // A claim of another kind, such as the number 7, reads as empty, just like an absent one.
    const QJsonValue v = claims.value(QLatin1String(name));
    return v.isString() ? v.toString() : QString();
}

// "exp" as a whole number of the 32-bit signed range; 0 when absent or of another kind.
qint64 expClaim(const QJsonObject& claims)
{
    const QJsonValue v = claims.value(QLatin1String("exp"));
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (d != static_cast<double>(static_cast<qint64>(d)) || d < std::numeric_limits<qint32>::min()
        || d > std::numeric_limits<qint32>::max())
        return 0;
    return static_cast<qint64>(d);
}

} // namespace

QByteArray hmacMd5(const QByteArray& key, const QByteArray& message)
{
    // Qt takes the message first and the key second, the reverse of this function's order.
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Md5);
}

bool equalInConstantTime(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered by OR without an early exit, so the time does not show where the
    // first mismatch lies.
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QByteArray bearerTokenOf(const QByteArray& authorization)
{
    // Two blanks in a row give an empty extra piece, so "bearer", two blanks and "x" make three
    // pieces and are refused.
    const QList<QByteArray> pieces = authorization.split(' ');
    if (pieces.size() != 2 || pieces[0].toLower() != "bearer")
        return QByteArray();
    return pieces[1];
}

HttpContext checkBearerToken(const QByteArray& token, const QString& signKey, qint64 nowSecs)
{
    // An empty token splits into one part, so bearerTokenOf's empty result ends here as not valid.
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() < 3)
        return HttpContext();
    const QByteArray signedText = parts[0] + '.' + parts[1];
    // The decoded signature is hex text, so 32 characters are compared, not 16 raw bytes;
    // upper-case digits would not match.
    const QByteArray expected = hmacMd5(signKey.toUtf8(), signedText).toHex(); // lower case
    if (!equalInConstantTime(fromUrlSafeBase64(parts[2]), expected))
        return HttpContext();

    const QJsonObject claims = codec_json::parseJson(fromEitherBase64(parts[1])).object();
    const qint64 exp = expClaim(claims);
    // The expiry second itself is too late: exp 1000 passes at nowSecs 999 and fails at 1000.
    if (exp == 0 || exp <= nowSecs)
        return HttpContext();

    HttpContext context;
    context.userName = textClaim(claims, "userName");
    context.userRole = textClaim(claims, "userRole");
    context.user_id = textClaim(claims, "user_id");
    context.apiKey = textClaim(claims, "apiKey");
    context.exp = QDateTime::fromSecsSinceEpoch(exp, Qt::UTC);
    context.valid = true;
    return context;
}

QString tokenSubject(const HttpContext& token)
{
    if (!token.valid)
        return QString();
    // The order decides: an empty user_id with userName "ann" gives "ann", whatever apiKey holds.
    for (const QString& claim : {token.user_id, token.userName, token.apiKey})
        if (!claim.isEmpty())
            return claim;
    return QString();
}

} // namespace tarvex::http
