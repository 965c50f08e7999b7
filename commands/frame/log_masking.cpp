/*
 * Builds a copy of a JSON request with secret values starred out, as masked_object and masked call
 * each other down through nested objects and arrays.
 */
#include "log_masking.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

bool is_secret_key(const QString& key)
{
    return key == QLatin1String("api_key") || key == QLatin1String("payload") || key == QLatin1String("key");
}

QJsonValue masked(const QJsonValue& value);

QJsonObject masked_object(QJsonObject object)
{
    // A matching key loses its whole value, even an object or array, so nothing beneath it is
    // visited; the match is case-sensitive.
    for (auto it = object.begin(); it != object.end(); ++it)
        it.value() = is_secret_key(it.key()) ? QJsonValue(QStringLiteral("****")) : masked(it.value());
    return object;
}

QJsonValue masked(const QJsonValue& value)
{
    if (value.isObject())
        return masked_object(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& element : value.toArray())
            out.append(masked(element));
        return out;
    }
    return value;
}

} // namespace

QJsonObject masked_for_log(const QJsonObject& request)
{
    return masked_object(request);
}
