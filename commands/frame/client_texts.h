#pragma once
// Texts a client chooses that the server keeps, echoes or routes by, bounded where they enter.
// Each field has a bound in UTF-8 bytes that no real value reaches, and ids, keys and names
// hold no control character (U+0000 to U+001F). A text that breaks its field's rule is
// refused with an error that names the field and never quotes the text (it may be megabytes).
// Only what a request brings is checked: rows stored before the bounds are served as they are.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <vector>

namespace client_text {

enum class Form {
    name, // an id, a key or a name: no control character
    free, // an address or a comment: line breaks and tabs allowed
};

struct field_rule {
    const char* key;
    int max_bytes;
    Form form;
};

// The reply's routing key and the request's id: an AMQP short string, as the routing key the
// reply goes out under is.
inline constexpr field_rule kSender{"sender", 255, Form::name};
inline constexpr field_rule kCmdId{"cmd_id", 255, Form::name};

// A downlink id a client chooses: at most 128 bytes (the server's own ids have 36).
inline constexpr int kMaxDownlinkIdBytes = 128;

// The texts "device_write" (and the device parameters of the integration) may write into a
// device row.
const std::vector<field_rule>& device_row();
// The texts "bs_write" (and the station parameters of the integration) may write into a
// station row.
const std::vector<field_rule>& station_row();
// The API key of a client row ("clients", and the client relations of the integration).
inline constexpr field_rule kClientApiKey{"api_key", 256, Form::name};

// What is wrong with `text` as the field of `rule`, or an empty text when nothing is; `where`
// (for instance "element 2 of \"device_array\"") follows the field's name. Reads at most the
// bound's worth of a long text.
QString fault(const field_rule& rule, const QString& text, const QString& where = QString());

// The fault of the first text member of `object` that breaks its rule, or an empty text when
// every one keeps it. Members that are no text are left to their reader.
QString fault_in(const QJsonObject& object, const std::vector<field_rule>& rules, const QString& where = QString());

// Every element of the array a request names `array_key` (an element that is no object has no
// text) within `rules`, else MessageException with the first fault and the element's position.
// For writes that check the whole request before any of it takes effect.
void require_in_elements(const QJsonArray& elements, const std::vector<field_rule>& rules, const char* array_key);

// What is wrong with `value` as a downlink id a client names under `key` ("tag_id",
// "status_id"): it must be a non-empty text of at most kMaxDownlinkIdBytes bytes without
// control characters. An empty text when nothing is.
QString downlink_id_fault(const QJsonValue& value, const QString& key);

} // namespace client_text
