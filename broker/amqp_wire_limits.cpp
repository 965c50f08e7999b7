#include "amqp_wire_limits.h"

namespace tarvex::broker::detail {

QString shortStringProblem(const char* what, const QByteArray& value)
{
    if (value.size() <= kMaxShortStringBytes)
        return QString();
    return QStringLiteral("%1 of %2 bytes, AMQP allows %3")
        .arg(QLatin1String(what))
        .arg(value.size())
        .arg(kMaxShortStringBytes);
}

QString publishProblem(const QByteArray& exchange, const QByteArray& routingKey, const QByteArray& contentType)
{
    for (const QString& problem : {shortStringProblem("exchange name", exchange),
                                   shortStringProblem("routing key", routingKey),
                                   shortStringProblem("content type", contentType)})
        if (!problem.isEmpty())
            return problem;
    return QString();
}

} // namespace tarvex::broker::detail
