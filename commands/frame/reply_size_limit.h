#pragma once
// The largest message the broker takes (MAX_MESSAGE_BYTES, the broker's max_message_size:
// 128 MiB by default). A reply found above it once written is answered "Reply too large" in
// its place, after the work and the memory are spent; a command whose reply can grow that
// large checks it first and answers with the error instead. The check comes before the reply is built: first on the
// number of rows (the query reads at most one row more than can fit), then on the rows'
// written size. Every refusal's text begins "Reply too large".
#include <QString>
#include <QtGlobal>

#include "message_size_limit.h"

namespace reply_size {

// The default of the setting.
constexpr qint64 kBrokerMaxMessageBytes = tarvex::kDefaultMaxMessageBytes;

// The largest broker reply now, as set (MAX_MESSAGE_BYTES); the bound of every function below
// unless it is given another.
inline qint64 max_message_bytes() { return tarvex::max_message_bytes(); }

// An HTTP reply is built whole in memory before it is written, as a broker reply is: the
// default broker maximum bounds what one request can make the server hold. The default of
// HTTP_MAX_REPLY_BYTES.
constexpr qint64 kHttpMaxReplyBytes = kBrokerMaxMessageBytes;

// The largest HTTP reply now, as set (HTTP_MAX_REPLY_BYTES), counted as it is sent: the
// indented text. One figure for the process, set when the HTTP API is built; any thread reads it.
qint64 http_max_reply_bytes();
// A figure below 1 keeps the default.
void set_http_max_reply_bytes(qint64 bytes);

// Room kept for the reply envelope around the data (message type, command id, sender).
constexpr qint64 kEnvelopeBytes = 4096;

// The most rows a reply of at most `max_bytes` can hold when no row is written in fewer than
// `smallest_row_bytes` (its separator included): a result with more rows cannot fit,
// whatever they hold.
qint64 most_rows(qint64 smallest_row_bytes, qint64 max_bytes = max_message_bytes());

// Throws MessageException naming `max_bytes`: a result of more than `rows` rows cannot fit.
[[noreturn]] void refuse_rows(qint64 rows, qint64 max_bytes = max_message_bytes());

// Whether a data array written in `written_bytes` fits inside a reply envelope.
bool fits(qint64 written_bytes, qint64 max_bytes = max_message_bytes());

// Throws MessageException naming `max_bytes` when `rows` rows, written as a compact JSON
// array of `written_bytes`, would not fit inside a reply envelope.
void ensure_fits(qint64 rows, qint64 written_bytes, qint64 max_bytes = max_message_bytes());

// The text of an error that answers a whole reply of `reply_bytes` found above `max_bytes`
// only once it was written.
QString too_large_text(qint64 reply_bytes, qint64 max_bytes);

// The text of an error that answers an HTTP reply that would take `sent_bytes` as it is sent,
// above `max_bytes`.
QString too_large_to_send_text(qint64 sent_bytes, qint64 max_bytes);

} // namespace reply_size
