#pragma once
// The pieces that turn an HTTP request into the JSON object a command handler gets as its
// data; the route reads each query key by its command's row (query_fields.h):
// - helpers::parseQuery (form_query.h) splits the query as sent into decoded names and values;
// - QueryShape types a value by its shape: a comma list of words is read as a JSON
//   array, a braced text as a JSON object, a value free of " ^ ' , . * stays a string,
//   anything else is left out (what a key no field declares becomes);
// - PostBody reads the body: its top-level object, or its top-level array.
// JSON in a query value and in a body is read by the request reader (codec_json::
// parseRequest), and refused for what it refuses (a key given twice in an object, a number no
// double holds, a text that is not UTF-8), with request_refused naming the field. A body that
// is no JSON, or JSON of another form than its route takes, is refused too (request_refused,
// naming the fault): read as no body, it would run its command without its parameters and
// answer success. A query value that is no JSON fits its shape as null, for the field to judge.
// Client text is matched by hand (no std::regex: it recurses per character).
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "form_query.h"

namespace tarvex::http {

struct QueryShape {
    // The value of `key` typed by its shape; false when it fits none of the shapes (left out).
    static bool type(const QString& key, const QString& value, QJsonValue* typed);
};

// A POST body, as its route takes it.
struct PostBody {
    // The body's object. An absent (empty) body reads as the empty object: the query alone
    // then makes the request, as a GET's does.
    static QJsonObject object(const QByteArray& body);
    // The body's array: the records of the field `key`, which a fault is named from. An absent
    // body is refused too: a write of no records would answer success having written nothing.
    static QJsonArray array(const QByteArray& body, const QString& key);
};

} // namespace tarvex::http
