/*
 * Computes one MD5 fingerprint for C++ callers and SQL statements alike: both entry points end in
 * digest(), so the same values give the same 16 bytes on either path.
 */
#include "message_hash.h"

#include <QCryptographicHash>
#include <algorithm>
#include <sqlite3.h>

namespace {

constexpr int kDigestBytes = 16;

void put_le32(char* out, int value)
{
    // Unsigned shifts give the same bytes on any host, negatives included: 258 becomes 02 01 00 00
    // and -2 becomes fe ff ff ff.
    const auto v = static_cast<quint32>(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The digest of the payload's `size` bytes and the three integers, into `out`, fed in place.
void digest(const char* payload, int size, int modem_id, int iterator, int type, char* out)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData(payload, size);
    char integers[12];
    put_le32(integers, modem_id);
    put_le32(integers + 4, iterator);
    put_le32(integers + 8, type);
    md5.addData(integers, sizeof(integers));
    const QByteArray result = md5.result();
    std::copy(result.constData(), result.constData() + kDigestBytes, out);
}

void hash_function(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // Fetched before the length, because the fetch may convert the value and the length must be
    // that of the converted form. NULL and an empty blob both give a null pointer, so both hash as
    // zero bytes.
    const void* payload = sqlite3_value_blob(argv[2]);
    const int size = payload ? sqlite3_value_bytes(argv[2]) : 0;
    char out[kDigestBytes];
    digest(static_cast<const char*>(payload), size, sqlite3_value_int(argv[0]), sqlite3_value_int(argv[1]),
           sqlite3_value_int(argv[3]), out);
    // The buffer is on the stack, so the engine must take its own copy.
    sqlite3_result_blob(ctx, out, kDigestBytes, SQLITE_TRANSIENT);
}

} // namespace

QByteArray calculate_hash_for_messages(int modem_id, int iterator, const QByteArray& payload, int type)
{
    QByteArray out(kDigestBytes, Qt::Uninitialized);
    digest(payload.constData(), payload.size(), modem_id, iterator, type, out.data());
    return out;
}

bool register_message_hash(sqlite3* connection)
{
    // An index expression may call only functions registered as deterministic.
    return sqlite3_create_function_v2(connection, "calculate_hash_for_messages", 4,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &hash_function, nullptr, nullptr,
                                      nullptr)
        == SQLITE_OK;
}
