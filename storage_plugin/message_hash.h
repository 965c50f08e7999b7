#pragma once
// The content fingerprint of a stored message, registered on every connection as the SQL
// function "calculate_hash_for_messages" and used by the index unique_mes_idx and the
// duplicate test: the MD5 digest of the payload followed by modem_id, iterator and type,
// each as 4 bytes little-endian two's complement. It depends on its arguments only.
#include <QByteArray>

struct sqlite3;

QByteArray calculate_hash_for_messages(int modem_id, int iterator, const QByteArray& payload, int type);

// Registers the SQL function on `connection`; false when the engine refuses it. Every
// message row written computes it once per index entry, so it reads its arguments in place.
bool register_message_hash(sqlite3* connection);
