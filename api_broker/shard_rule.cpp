#include "shard_rule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>
#include <optional>

#include "environment.h"
#include "instance_rule.h"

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

// The command's data as its handler reads it (command_execution.h): "data" when it is an object
// or an array, the request itself when it has none.
QJsonDocument data_of(const QJsonObject& request)
{
    const QString data = QStringLiteral("data");
    if (!request.contains(data))
        return QJsonDocument(request);
    const QJsonValue v = request.value(data);
    if (v.isObject())
        return QJsonDocument(v.toObject());
    if (v.isArray())
        return QJsonDocument(v.toArray());
    return QJsonDocument();
}

} // namespace

bool instance_takes_request(const QJsonObject& request, const Shard& shard)
{
    if (shard.count <= 1)
        return true;
    if (request.contains(QStringLiteral("sharded")))
        return shard.owns(shard_value(request.value(QStringLiteral("sharded"))));
    if (request.value(QStringLiteral("routingKey")).toString() == environment::instance_routing_key(shard.index))
        return true;
    const std::optional<int> answering = instance_rule::answering_instance(
        request.value(QStringLiteral("msg_type")).toString(), data_of(request), shard.count);
    return !answering || *answering == shard.index;
}
