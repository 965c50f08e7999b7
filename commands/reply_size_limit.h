#pragma once
// The largest message the broker takes (its max_message_size, 128 MiB by default). A reply
// above it would be refused by the broker after the work is done and the caller would wait
// for nothing; a command whose reply can grow that large checks it first and answers with
// an error instead.
#include <QJsonArray>
#include <QtGlobal>

namespace reply_size {

constexpr qint64 kBrokerMaxMessageBytes = 134217728;

// Room kept for the reply envelope around the data (message type, command id, sender).
constexpr qint64 kEnvelopeBytes = 4096;

// Throws MessageException naming `max_bytes` when `rows`, written as compact JSON inside a
// reply envelope, would exceed it. `estimate` is a cheap upper bound of the rows' written
// size: the exact size is computed only when the estimate comes near the limit.
void ensure_fits(const QJsonArray& rows, qint64 estimate, qint64 max_bytes = kBrokerMaxMessageBytes);

} // namespace reply_size
