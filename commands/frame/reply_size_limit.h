#pragma once
// The largest message the broker takes (its max_message_size, 128 MiB by default). A reply
// above it would be refused by the broker after the work is done and the caller would wait
// for nothing; a command whose reply can grow that large checks it first and answers with
// an error instead. The check comes before the reply is built: first on the number of rows
// (the query reads at most one row more than can fit), then on the rows' written size.
#include <QtGlobal>

namespace reply_size {

constexpr qint64 kBrokerMaxMessageBytes = 134217728;

// An HTTP reply is built whole in memory before it is written, as a broker reply is: the same
// maximum bounds what one request can make the server hold.
constexpr qint64 kHttpMaxReplyBytes = kBrokerMaxMessageBytes;

// Room kept for the reply envelope around the data (message type, command id, sender).
constexpr qint64 kEnvelopeBytes = 4096;

// The most rows a reply of at most `max_bytes` can hold when no row is written in fewer than
// `smallest_row_bytes` (its separator included): a result with more rows cannot fit,
// whatever they hold.
qint64 most_rows(qint64 smallest_row_bytes, qint64 max_bytes = kBrokerMaxMessageBytes);

// Throws MessageException naming `max_bytes`: a result of more than `rows` rows cannot fit.
[[noreturn]] void refuse_rows(qint64 rows, qint64 max_bytes = kBrokerMaxMessageBytes);

// Whether a data array written in `written_bytes` fits inside a reply envelope.
bool fits(qint64 written_bytes, qint64 max_bytes = kBrokerMaxMessageBytes);

// Throws MessageException naming `max_bytes` when `rows` rows, written as a compact JSON
// array of `written_bytes`, would not fit inside a reply envelope.
void ensure_fits(qint64 rows, qint64 written_bytes, qint64 max_bytes = kBrokerMaxMessageBytes);

} // namespace reply_size
