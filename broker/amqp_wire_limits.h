#pragma once
// What one AMQP 0-9-1 frame can carry. Exchange and queue names, routing keys and the content
// type travel as short strings of at most 255 bytes; rabbitmq-c refuses a longer one only while
// it encodes, and a publish refused half-way would leave the connection unusable. So every
// command is checked here before it reaches the library: one that cannot go on the wire is
// refused alone, and the connection stays up for everyone else's messages.
#include <QByteArray>
#include <QString>

namespace tarvex::broker::detail {

constexpr int kMaxShortStringBytes = 255;

// Empty when `value` fits a short string; else why not, naming it as `what` (never quoting it:
// routing keys and queue names carry clients' API keys).
QString shortStringProblem(const char* what, const QByteArray& value);

// Empty when a publish with these parts can go on the wire; else why not.
QString publishProblem(const QByteArray& exchange, const QByteArray& routingKey, const QByteArray& contentType);

} // namespace tarvex::broker::detail
