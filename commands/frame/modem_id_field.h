#pragma once
// The modem id a request names, declared once (the field every command that takes a modem id
// lists, request_fields.h) and read once, so that a command's checks and its action look at
// the same device. A whole JSON number from -2^31 to 2^32-1; a negative one is taken as its
// 32 bits (the form the server's own objects write ids above 2^31-1 in), so that -2 and
// 4294967294 name one device. Absent, a text, a fraction or null read as 0, as every integer
// of the frame does; a number outside the range is refused with an error naming the field.
#include <QJsonObject>
#include <QString>

#include "request_field.h"

namespace request_fields {

field modem_id_field(const QString& key = QStringLiteral("modem_id"));

} // namespace request_fields

// The modem id under `key`. Throws MessageException naming the field for a number outside the
// range, which the runner has refused before any handler reads it.
quint32 read_modem_id(const QJsonObject& data, const QString& key = QStringLiteral("modem_id"));
