#include "amqp_settings.h"

#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

namespace tarvex::broker {

namespace {

AmqpSettings failed(const QString& why)
{
    AmqpSettings s;
    s.valid = false;
    s.error = why;
    return s;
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
    if (s.user.isEmpty() && s.password.isEmpty()) {
        s.user = QStringLiteral("guest");
        s.password = QStringLiteral("guest");
    }

    // "/vhost" names the virtual host (percent-encoded, "%2F" for "/"); no path or an empty
    // one means the default "/".
    QString path = u.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    s.vhost = path.isEmpty() ? QStringLiteral("/") : path;
    if (!vhostOverride.isEmpty())
        s.vhost = vhostOverride;

    const QUrlQuery q(u);
    for (const auto& item : q.queryItems(QUrl::FullyDecoded)) {
        const QString key = item.first.toLower();
        const QString value = item.second;
        bool ok = true;
        if (key == QLatin1String("cacertfile")) {
            s.caFile = value;
        } else if (key == QLatin1String("verify")) {
            if (value == QLatin1String("verify_none"))
                s.verifyPeer = false;
            else if (value == QLatin1String("verify_peer"))
                s.verifyPeer = true;
            else
                return failed(QStringLiteral("unknown verify value \"%1\"").arg(value));
        } else if (key == QLatin1String("heartbeat")) {
            s.heartbeatSec = value.toInt(&ok);
            if (!ok || s.heartbeatSec < 0)
                return failed(QStringLiteral("invalid heartbeat \"%1\"").arg(value));
        } else if (key == QLatin1String("connection_timeout")) {
            s.connectTimeoutMs = value.toInt(&ok);
            if (!ok || s.connectTimeoutMs <= 0)
                return failed(QStringLiteral("invalid connection_timeout \"%1\"").arg(value));
        } else {
            return failed(QStringLiteral("unknown broker URL option \"%1\"").arg(item.first));
        }
    }
    s.valid = true;
    return s;
}

QString AmqpSettings::maskedUrl(const QString& url)
{
    QUrl u(url.trimmed());
    if (!u.isValid())
        return QStringLiteral("<malformed URL>");
    if (!u.password().isEmpty())
        u.setPassword(QStringLiteral("****"));
    return u.toString();
}

QString AmqpSettings::describe() const
{
    return QStringLiteral("%1://%2@%3:%4/%5")
        .arg(tls ? QStringLiteral("amqps") : QStringLiteral("amqp"), user, host)
        .arg(port)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(vhost)));
}

int reconnectDelayMs(int attempt)
{
    if (attempt <= 0)
        return 1000;
    if (attempt >= 5)
        return 30000;
    return std::min(30000, 1000 << attempt);
}

int channelReopenDelayMs(int attempt)
{
    return attempt <= 0 ? 0 : reconnectDelayMs(attempt - 1);
}

} // namespace tarvex::broker
