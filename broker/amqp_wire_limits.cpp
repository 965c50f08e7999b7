/*
 * Checks sizes before sending and answers in text: an empty string means the value fits, anything
 * else says why it does not. publishProblem runs both single checks over the parts of a publish
 * and returns the first complaint.
 */
#include "amqp_wire_limits.h"

namespace tarvex::broker::detail {

QString shortStringProblem(const char* what, const QByteArray& value)
{
    // Counts encoded bytes, not characters, and the limit itself still passes: 255 bytes give an
    // empty string, 256 give "routing key of 256 bytes, AMQP allows 255".
    if (value.size() <= kMaxShortStringBytes)
        return QString();
    return QStringLiteral("%1 of %2 bytes, AMQP allows %3")
        .arg(QLatin1String(what))
        .arg(value.size())
        .arg(kMaxShortStringBytes);
}

QString bodyProblem(qint64 bytes, qint64 maxBytes)
{
    if (bytes <= maxBytes)
        return QString();
    return QStringLiteral("body of %1 bytes, above the maximum message size of %2 bytes").arg(bytes).arg(maxBytes);
}

QString publishProblem(const QByteArray& exchange, const QByteArray& routingKey, const QByteArray& contentType,
                       qint64 bodyBytes, qint64 maxBodyBytes)
{
    // The braces build the whole list first, so all four checks have run before the loop starts;
    // the order only decides which problem is named when several apply.
    for (const QString& problem : {shortStringProblem("exchange name", exchange),
                                   shortStringProblem("routing key", routingKey),
                                   shortStringProblem("content type", contentType),
                                   bodyProblem(bodyBytes, maxBodyBytes)})
        if (!problem.isEmpty())
            return problem;
    return QString();
}

} // namespace tarvex::broker::detail
