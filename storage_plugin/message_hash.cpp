#include "message_hash.h"

#include <QCryptographicHash>

namespace {

void append_le32(QByteArray& out, int value)
{
    const auto v = static_cast<quint32>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((v >> shift) & 0xff));
}

} // namespace

QByteArray calculate_hash_for_messages(int modem_id, int iterator, QByteArray payload, int type)
{
    payload.reserve(payload.size() + 12);
    append_le32(payload, modem_id);
    append_le32(payload, iterator);
    append_le32(payload, type);
    return QCryptographicHash::hash(payload, QCryptographicHash::Md5);
}
