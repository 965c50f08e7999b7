#pragma once
// A reply as it is published: its compact JSON, unless that is above the largest message the
// server publishes. Then the error "Reply too large" takes its place, with the reply's
// "cmd_id" and instance keys, so the requester hears why instead of waiting, and the broker is
// never handed a message it would close the channel over. A cmd_id that is itself too large
// for the error is left out of it, and a reply whose cmd_id alone is above the maximum is
// measured without being written. Pure, except the one log line of a replaced reply; any
// thread, so a command's reply is written on the pool thread that made it.
#include <QByteArray>
#include <QJsonObject>
#include <QtGlobal>

struct reply_body {
    QByteArray bytes;
    // The written size of a reply that the error replaced; 0 when it goes as it is.
    qint64 refused_bytes = 0;
};

reply_body reply_body_of(const QJsonObject& reply, qint64 max_bytes);
// The same for `envelope` with the member "data" added, already written as `compact_data`
// (the compact text of an array or object).
reply_body reply_body_of(const QJsonObject& envelope, const QByteArray& compact_data, qint64 max_bytes);

// The bytes to publish under `routing_key`; a replaced reply is logged, once, with its size.
QByteArray logged_reply_bytes(reply_body body, const QByteArray& routing_key, qint64 max_bytes);
