/*
 * Checks a request's modem id against its declared number bound, then converts it to a 32-bit id,
 * or throws the fault's text.
 */
#include "modem_id_field.h"

#include "exceptions.h"
#include "json_read.h"

namespace request_fields {

field modem_id_field(const QString& key)
{
    field f;
    f.key = key;
    f.number = number_bound{codec_json::kMinUInt32Id, codec_json::kMaxUInt32Id};
    return f;
}

} // namespace request_fields

quint32 read_modem_id(const QJsonObject& data, const QString& key)
{
    const QJsonValue value = data.value(key);
    const QString fault = request_fields::fault(request_fields::modem_id_field(key), value);
    // Must come before the conversion, so that a refused value never reaches toUInt32Id.
    if (!fault.isEmpty())
        throw MessageException(fault);
    return codec_json::toUInt32Id(value);
}
