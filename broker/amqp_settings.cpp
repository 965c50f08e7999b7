/*
 * Turns a broker URL into connection settings, renders URLs and settings for log lines, and
 * computes retry delays. fromUrl() checks scheme, host, port, credentials and virtual host in
 * turn, then the query options, and the first unusable piece ends it. The query helpers write
 * straight into the settings they are given and report trouble as text, where empty means none. A
 * failure returns a fresh object, so half-filled settings never reach the caller.
 */
#include "amqp_settings.h"

#include <QUrl>
#include <QUrlQuery>
#include <limits>
#include <optional>

#include "doubling_delay.h"

namespace tarvex::broker {

namespace {

AmqpSettings failed(const QString& why)
{
    AmqpSettings s;
    s.valid = false;
    s.error = why;
    return s;
}

// A whole number within [min, max], or nothing.
std::optional<int> boundedInt(const QString& text, qint64 min, qint64 max)
{
    bool ok = false;
    // Parsed as 64 bits so that 3000000000 is compared with the limit instead of overflowing. Text
    // such as "30s" or an empty value fails outright. The callers' limits fit an int, so the cast
    // below loses nothing.
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max)
        return std::nullopt;
    return int(v);
}

// Applies one query option that this client knows; returns false for any other option. An
// unusable value of a known option is an error: guessing would connect differently than asked.
bool applyOption(const QString& key, const QString& value, AmqpSettings& s, QString* error)
{
    // A bad number leaves the field at its default and sets the error, yet the option still counts
    // as known; the caller must look at the error as well as the result.
    auto number = [&](int* field, qint64 min, qint64 max) {
        if (const std::optional<int> v = boundedInt(value, min, max))
            *field = *v;
        else
            *error = QStringLiteral("invalid %1 \"%2\" (%3 to %4)").arg(key, value).arg(min).arg(max);
    };
    if (key == QLatin1String("cacertfile")) {
        s.caFile = value;
    } else if (key == QLatin1String("certfile")) {
        s.certFile = value;
    } else if (key == QLatin1String("keyfile")) {
        s.keyFile = value;
    } else if (key == QLatin1String("verify")) {
        // Option names arrive in lower case, but values are compared exactly, so "Verify_None" is
        // an error and does not turn the checks off.
        if (value == QLatin1String("verify_none"))
            s.verifyPeer = false;
        else if (value == QLatin1String("verify_peer"))
            s.verifyPeer = true;
        else
            *error = QStringLiteral("unknown verify value \"%1\"").arg(value);
    } else if (key == QLatin1String("heartbeat")) {
        // The protocol carries the heartbeat and the highest channel number in 16 bits, hence the
        // limit of 65535 for both.
        number(&s.heartbeatSec, 0, 65535);
    } else if (key == QLatin1String("connection_timeout")) {
        number(&s.connectTimeoutMs, 1, std::numeric_limits<int>::max());
    } else if (key == QLatin1String("channel_max")) {
        number(&s.channelMax, 0, 65535);
    } else if (key == QLatin1String("frame_max")) {
        number(&s.frameMax, 4096, std::numeric_limits<int>::max());
    } else {
        return false;
    }
    return true;
}

// The first mechanism of the list that this client speaks.
QString chooseAuth(const QStringList& asked, AmqpSettings& s)
{
    // The order in the URL decides: for "foo", "external", "plain" the result is External. If none
    // is known, the whole URL is refused.
    for (const QString& name : asked) {
        if (name.compare(QLatin1String("plain"), Qt::CaseInsensitive) == 0) {
            s.auth = AmqpSettings::Auth::Plain;
            return QString();
        }
        if (name.compare(QLatin1String("external"), Qt::CaseInsensitive) == 0) {
            s.auth = AmqpSettings::Auth::External;
            return QString();
        }
    }
    return QStringLiteral("no supported auth_mechanism in \"%1\" (plain or external)").arg(asked.join(','));
}

QString applyQuery(const QUrlQuery& query, AmqpSettings& s)
{
    // Collected first and judged after the loop, since repeated options form one list of
    // preferences.
    QStringList auth;
    // Other repeated options overwrite each other: heartbeat=10 followed by heartbeat=20 leaves
    // 20.
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
        const QString key = item.first.toLower();
        QString error;
        if (key == QLatin1String("auth_mechanism"))
            auth << item.second;
        else if (!applyOption(key, item.second, s, &error))
            s.ignoredOptions << item.first;
        if (!error.isEmpty())
            return error;
    }
    // True when exactly one of the two is set. It has to wait for the end of the loop, as they may
    // come in either order.
    if (s.certFile.isEmpty() != s.keyFile.isEmpty())
        return QStringLiteral("certfile and keyfile go together");
    return auth.isEmpty() ? QString() : chooseAuth(auth, s);
}

} // namespace

AmqpSettings AmqpSettings::fromUrl(const QString& url, const QString& vhostOverride)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty())
        return failed(QStringLiteral("no broker URL configured"));

    const QUrl u(trimmed, QUrl::StrictMode);
    if (!u.isValid())
        return failed(QStringLiteral("malformed broker URL"));

    AmqpSettings s;
    const QString scheme = u.scheme().toLower();
    if (scheme == QLatin1String("amqp"))
        s.tls = false;
    else if (scheme == QLatin1String("amqps"))
        s.tls = true;
    else
        return failed(QStringLiteral("unsupported scheme \"%1\" (amqp or amqps expected)").arg(u.scheme()));

    s.host = u.host(QUrl::FullyDecoded);
    if (s.host.isEmpty())
        return failed(QStringLiteral("broker URL without a host"));
    s.port = u.port(s.tls ? 5671 : 5672);
    if (s.port <= 0 || s.port > 65535)
        return failed(QStringLiteral("broker URL with an invalid port"));

    // Without credentials the broker's conventional guest account is used, as broker URLs define.
    s.user = u.userName(QUrl::FullyDecoded);
    s.password = u.password(QUrl::FullyDecoded);
    // Applies only when both are empty: a user given without a password keeps the empty password.
    if (s.user.isEmpty() && s.password.isEmpty()) {
        s.user = QStringLiteral("guest");
        s.password = QStringLiteral("guest");
    }

    // "/vhost" names the virtual host (percent-encoded, "%2F" for "/"); no path or an empty
    // one means the default "/".
    QString path = u.path(QUrl::FullyDecoded);
    // Only the leading slash goes: "/prod" gives "prod", "/%2F" decodes to "//" and gives "/", and
    // a bare "/" leaves nothing and so the default.
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    s.vhost = path.isEmpty() ? QStringLiteral("/") : path;
    // Used exactly as given, without percent-decoding.
    if (!vhostOverride.isEmpty())
        s.vhost = vhostOverride;

    const QString optionError = applyQuery(QUrlQuery(u), s);
    if (!optionError.isEmpty())
        return failed(optionError);
    s.valid = true;
    return s;
}

QString AmqpSettings::maskedUrl(const QString& url)
{
    // Parsed leniently, unlike in fromUrl(), so a URL refused there may still be shown here. One
    // that cannot be parsed is not echoed at all, because its password could not be located.
    QUrl u(url.trimmed());
    if (!u.isValid())
        return QStringLiteral("<malformed URL>");
    if (!u.password().isEmpty())
        u.setPassword(QStringLiteral("****"));
    // Broker URLs may also carry the password of a key file as an option.
    QUrlQuery q(u);
    // The loop runs over a copy of the items, so the query can be changed inside it. Two password
    // options end up as a single masked one, since each pass removes all of that name before
    // adding one.
    for (const auto& item : q.queryItems()) {
        if (item.first.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0) {
            q.removeAllQueryItems(item.first);
            q.addQueryItem(item.first, QStringLiteral("****"));
        }
    }
    u.setQuery(q);
    return u.toString();
}

QString AmqpSettings::describe() const
{
    // The virtual host is percent-encoded, so the default one shows as "%2F" after the separating
    // slash.
    return QStringLiteral("%1://%2@%3:%4/%5")
        .arg(tls ? QStringLiteral("amqps") : QStringLiteral("amqp"), user, host)
        .arg(port)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(vhost)));
}

int reconnectDelayMs(int attempt)
{
    // Attempts 0, 1 and 2 give 1000, 2000 and 4000 ms; attempt 5 would give 32000 and is held at
    // 30000.
    return int(doubling_delay_ms(attempt, 1000, 30000));
}

int channelReopenDelayMs(int attempt)
{
    // Shifted by one against the reconnection delay: attempt 0 gives 0, attempt 1 gives 1000 ms
    // and attempt 2 gives 2000 ms.
    return attempt <= 0 ? 0 : reconnectDelayMs(attempt - 1);
}

} // namespace tarvex::broker
