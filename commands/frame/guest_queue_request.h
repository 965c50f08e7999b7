#pragma once
// One checked request for a client's guest queue: a durable queue on the broker that
// collects the messages published under the client's keys. The create_queue command builds
// it from keys it has looked up in storage; the broker connection declares and binds it.
#include <QString>
#include <QStringList>

struct guest_queue_request {
    QStringList keys;       // the client's keys, in request order; the first names the queue
    bool wildcard = false;  // one of them is an administrator's: one binding "*.<bind>"
    QString suffix;         // appended to the queue name ("" or "." + name)
    QString bind;           // routing-key pattern after "<key>."
    qint64 expires_s = 0;   // queue expiry, seconds (at least 1)
    int max_length = 0;     // maximum number of messages (at least 0)

    // "guest." + the first key + the suffix.
    QString queue_name() const { return QStringLiteral("guest.") + keys.value(0) + suffix; }
    // One "<key>.<bind>" per key, or "*.<bind>" once.
    QStringList routing_keys() const
    {
        QStringList out;
        if (wildcard)
            return {QStringLiteral("*.") + bind};
        for (const QString& key : keys)
            out << key + QLatin1Char('.') + bind;
        return out;
    }
};
