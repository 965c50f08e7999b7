#pragma once
// The pieces that turn an HTTP request into the JSON object a command handler gets as its
// data; the route reads each query key by its command's row (query_fields.h):
// - helpers::parseQuery splits the query text into keys and values;
// - QueryShape types a value by its shape: a comma list of words is read as a JSON
//   array, a braced text as a JSON object, a value free of " ^ ' , . * stays a string,
//   anything else is left out (what a key no field declares becomes);
// - PostBody reads the body: its top-level object, or its top-level array.
// No piece fails: what does not fit is left out, becomes null, or an empty object/array;
// only a body nested deeper than JSON is read (codec_json::kMaxJsonDepth) is refused, with
// http_exception 400, since read as no body it would run its command without parameters, and
// a body that repeats a key in an object or holds a number no double holds
// (codec_json::parseRequest), with request_refused naming the field.
// Client text is matched by hand (no std::regex: it recurses per character), and JSON in a
// query is read through codec_json::parseJson (repeated keys: the last wins, no leak).
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <map>

namespace tarvex::http {

namespace helpers {
// Pieces split at "&", each split at "=": exactly one "=" gives key and value (not decoded,
// not trimmed), anything else is dropped; a later key replaces an earlier one.
std::map<QString, QString> parseQuery(const QString& query);
} // namespace helpers

struct QueryShape {
    // The value typed by its shape; false when it fits none of the shapes (left out).
    static bool type(const QString& value, QJsonValue* typed);
};

// A POST body: absent, or no JSON of the form asked for, reads as the empty one.
struct PostBody {
    static QJsonObject object(const QByteArray& body);
    // `key`: the records field the array goes under, which a fault is named from.
    static QJsonArray array(const QByteArray& body, const QString& key);
};

} // namespace tarvex::http
