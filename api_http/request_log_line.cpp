#include "request_log_line.h"

#include <QStringList>

namespace tarvex::http {

namespace {

QString shown(const QString& text)
{
    const QString cut = text.size() > kMaxShownChars ? text.left(kMaxShownChars) : text;
    QString out;
    out.reserve(cut.size());
    for (const QChar c : cut) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (cut.size() < text.size())
        out += QStringLiteral("... (%1 chars)").arg(text.size());
    return out;
}

// An api key names a client; a bearer token given in the query (as browsers give it where they
// cannot set a header) lets anyone who reads it act as its holder until it expires.
bool isSecretKey(const QStringRef& key)
{
    return key == QLatin1String("api_key") || key == QLatin1String("token");
}

} // namespace

QString maskedQuery(const QString& query)
{
    if (!query.contains(QLatin1String("api_key")) && !query.contains(QLatin1String("token")))
        return query;
    QStringList pieces = query.split(QLatin1Char('&'), Qt::KeepEmptyParts);
    for (QString& piece : pieces) {
        const int eq = piece.indexOf(QLatin1Char('='));
        if (eq >= 0 && isSecretKey(piece.leftRef(eq)))
            piece = piece.left(eq + 1) + QStringLiteral("****");
    }
    return pieces.join(QLatin1Char('&'));
}

QString requestLogLine(const QString& peer, const QString& decodedPath, const QString& method, const QString& query)
{
    return peer + QStringLiteral(" requests to: ") + shown(decodedPath) + QStringLiteral(" method: ") + shown(method)
        + QStringLiteral(" query:  ") + shown(maskedQuery(query));
}

} // namespace tarvex::http
