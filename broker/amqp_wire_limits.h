#pragma once
// What one publish or queue command may carry. Exchange and queue names, routing keys and the
// content type travel as short strings of at most 255 bytes; rabbitmq-c refuses a longer one
// only while it encodes, and a publish refused half-way would leave the connection unusable.
// A body above the broker's max_message_size makes the broker close the channel, and every
// message in flight on it is lost. So every command is checked here before it reaches the
// library: one that cannot go on the wire is refused alone, and the connection and its channel
// stay up for everyone else's messages.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "amqp_short_string.h"

namespace tarvex::broker::detail {

constexpr int kMaxShortStringBytes = kAmqpShortStringMaxBytes;

// Empty when `value` fits a short string; else why not, naming it as `what` (never quoting it:
// routing keys and queue names carry clients' API keys).
QString shortStringProblem(const char* what, const QByteArray& value);

// Empty when a body of `bytes` is at most `maxBytes`; else why not.
QString bodyProblem(qint64 bytes, qint64 maxBytes);

// Empty when a publish with these parts can go on the wire and the broker takes its body of
// `bodyBytes` (at most `maxBodyBytes`); else why not.
QString publishProblem(const QByteArray& exchange, const QByteArray& routingKey, const QByteArray& contentType,
                       qint64 bodyBytes, qint64 maxBodyBytes);

} // namespace tarvex::broker::detail
