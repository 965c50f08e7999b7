#pragma once
// The largest message body the server publishes on the broker (MAX_MESSAGE_BYTES of
// [GENERAL_SETTINGS]; RabbitMQ's own max_message_size by default). The broker closes the
// channel over a larger one, and with it every message in flight on that channel, so every
// publisher refuses a larger body alone and the commands bound their replies by the same
// figure. One figure for the process: the settings object sets it when it is installed, and
// any thread reads it.
#include <QtGlobal>

namespace tarvex {

constexpr qint64 kDefaultMaxMessageBytes = 134217728; // RabbitMQ's default max_message_size, 128 MiB

qint64 max_message_bytes();
// A figure below 1 keeps the default.
void set_max_message_bytes(qint64 bytes);

} // namespace tarvex
