#pragma once
// A URL query as a command's data, read by the command's own row (command_table.cpp): each
// key a field of the row declares is read by that field's kind, so that the one row says what
// a command takes and how both APIs read it. Every value of a query is a text:
//   number  the number written (field_bounds.h, number_from_query), a boolean only where
//           the field takes one; what is no number stays a text, for the field to refuse
//   text    a text, a key list ("api_key": every reader splits its text at the commas), or a
//           value the command takes in any form: the text as written
//   list    an id list: split at every comma, empty pieces kept, nothing trimmed, for the
//           ids' rule to read each piece (a text of decimal digits)
//   shape   a key the row does not declare, or records, which only a body carries: typed by
//           its shape (QueryShape), as the handler never reads it as a query text
// What breaks a field's rule is refused by the field check after reading; reading refuses only
// what the query's text breaks (form_query.h, and JSON in a shape: query_parsers.h).
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "command_fields.h"

namespace tarvex::http {

enum class QueryForm { Number, Text, List, Shape };

// How a query gives the value of `f`; Shape for a key no field declares (null).
QueryForm queryFormOf(const request_fields::field* f);

// The value of `text` given for `key`, whose field is `f` (null: undeclared); undefined when
// its shape fits none and it is left out (QueryShape::type).
QJsonValue queryValue(const request_fields::field* f, const QString& key, const QString& text);

// The field of `fields` named `key` in a request whose data is an object; null if none.
const request_fields::field* fieldNamed(const request_fields::command_fields& fields, const QString& key);

// Every key of `query`, as sent (helpers::parseQuery), read as `fields` declare it.
QJsonObject readQuery(const QByteArray& query, const request_fields::command_fields& fields);

} // namespace tarvex::http
