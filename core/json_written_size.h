#pragma once
// How many bytes QJsonDocument writes for a value in its compact form, counted without
// writing it: a reply is measured before its text exists, and a text of control bytes (six
// bytes each once escaped) is measured without making the text six times its size. Counts
// what Qt 5.15 writes, byte for byte (the tests hold every rule to the real writer).
// Pure functions, safe on any thread.
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace json_size {

// A text written as a JSON string, its quotes included.
qint64 text(const QString& s);

qint64 compact(const QJsonValue& v);
qint64 compact(const QJsonObject& o);
qint64 compact(const QJsonArray& a);

// The fewest bytes any object of the same shape is written in: the same keys and nesting,
// every text empty, every array empty, every other value one byte. Measured on a row with
// every optional key left out, it bounds every row of that kind from below.
qint64 shortest_of_shape(const QJsonObject& o);

} // namespace json_size
