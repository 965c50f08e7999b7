#include "shard_rule.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>

namespace {

// Whole non-negative numbers up to 2^53 (exact in a JSON number); anything else is 0.
quint64 shard_value(const QJsonValue& v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d || d > 9007199254740992.0)
        return 0;
    return static_cast<quint64>(d);
}

// The "dl" payload that a forwarded KEY request carries: data.payload, or the request's own
// payload when it has no "data".
bool is_key_downlink(const QJsonObject& request)
{
    if (request.value(QStringLiteral("msg_type")).toString() != QLatin1String("dl"))
        return false;
    const QJsonValue data = request.contains(QStringLiteral("data")) ? request.value(QStringLiteral("data"))
                                                                     : QJsonValue(request);
    const QByteArray payload = data.toObject().value(QStringLiteral("payload")).toString().toLocal8Bit();
    return payload.contains("KEY");
}

} // namespace

bool instance_takes_request(const QJsonObject& request, const Shard& shard)
{
    if (!request.contains(QStringLiteral("sharded")))
        return true;
    if (shard.owns(shard_value(request.value(QStringLiteral("sharded")))))
        return true;
    return is_key_downlink(request);
}
