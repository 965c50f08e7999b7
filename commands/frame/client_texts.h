#pragma once
// Texts a client chooses, bounded where they enter: a bound in UTF-8 bytes that no real value
// reaches, and no control character (U+0000 to U+001F) in the ids, keys and names the server
// keeps or routes by. A text that breaks its field's rule is refused with an error that names
// the field and never quotes the text (it may be megabytes). The request fields of the
// commands (command_fields.h) and the broker envelope's own texts below use these rules.
#include <QString>

#include "amqp_short_string.h"

namespace client_text {

enum class Form {
    name, // an id, a key or a name: no control character
    free, // an address, a comment, a filter: any character
};

struct field_rule {
    const char* key;
    int max_bytes;
    Form form;
};

// The reply's routing key and the request's id: an AMQP short string, as the routing key the
// reply goes out under is.
inline constexpr field_rule kSender{"sender", kAmqpShortStringMaxBytes, Form::name};
inline constexpr field_rule kCmdId{"cmd_id", kAmqpShortStringMaxBytes, Form::name};

// How a fault names a field: "\"key\"", followed by " in " and `where` when there is one
// (for instance "element 2 of \"device_array\"").
QString named(const QString& key, const QString& where = QString());

// What is wrong with `text` as the field `key` of at most `max_bytes` bytes in `form`, or an
// empty text when nothing is; `where` follows the field's name. Reads at most the bound's
// worth of a long text.
QString fault(const QString& key, int max_bytes, Form form, const QString& text, const QString& where = QString());
QString fault(const field_rule& rule, const QString& text, const QString& where = QString());
// The same for a text named otherwise (`subject`: "element 3 of \"api_key\"", say).
QString fault_of(const QString& subject, int max_bytes, Form form, const QString& text);

} // namespace client_text
