#pragma once
// The content fingerprint of a stored message, registered on every connection as the SQL
// function "calculate_hash_for_messages" and used by the index unique_mes_idx and the
// duplicate test: the MD5 digest of the payload followed by modem_id, iterator and type,
// each as 4 bytes little-endian two's complement. It depends on its arguments only.
#include <QByteArray>

QByteArray calculate_hash_for_messages(int modem_id, int iterator, QByteArray payload, int type);
