#pragma once
// The plain members of a JSON object that is nested too deeply for QJsonDocument (more than
// kMaxJsonDepth levels): the members of its top level whose values are no object or array,
// so that such a request can still be answered by its "sender" and "cmd_id". The nested
// values are stepped over by counting brackets outside strings (no recursion, not checked)
// and read as null; the plain ones are read by Qt itself, so they come out exactly as they
// would from a shallower request (escapes decoded, the last of a repeated key winning).
#include <QByteArray>
#include <QJsonObject>
#include <optional>

namespace codec_json {

// The deepest nesting QJsonDocument reads; deeper text fails with QJsonParseError::DeepNesting.
constexpr int kMaxJsonDepth = 1024;

// Nothing when the text is no object or its top level cannot be followed.
std::optional<QJsonObject> plainTopLevelMembers(const QByteArray& json);

// A request's head, read without reading the rest: its plain top-level members, and as "data"
// the plain members of its "data" object with that object's "api_key" whole (an array of keys
// too); every other nested value reads as null. What decides who a request is and where its
// answer goes, at a cost of a pass over its bytes, not the making of every value it holds.
// Nothing when the text is no object or its top level cannot be followed.
std::optional<QJsonObject> requestHead(const QByteArray& json);

} // namespace codec_json
