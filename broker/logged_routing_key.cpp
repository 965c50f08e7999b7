/*
 * Cuts the key at its first dot, keeps the dot and what follows, and puts four stars in front
 * whatever the length of the hidden part.
 */
#include "logged_routing_key.h"

namespace tarvex::broker {

QString logged_routing_key(const QByteArray& routingKey)
{
    if (routingKey.isEmpty())
        return QString();
    const int dot = routingKey.indexOf('.');
    QString shown = QStringLiteral("****") + (dot < 0 ? QString() : QString::fromUtf8(routingKey.mid(dot)));
    for (QChar& c : shown)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return shown;
}

} // namespace tarvex::broker
