/*
 * Bounds replies by row count and by written bytes, and words the refusals; the HTTP limit lives
 * in one process-wide value.
 */
#include "reply_size_limit.h"

#include <QString>

#include "exceptions.h"
#include "process_limit.h"

namespace reply_size {

namespace {

tarvex::process_limit httpMaxReplyBytes{kHttpMaxReplyBytes};

} // namespace

qint64 http_max_reply_bytes()
{
    return httpMaxReplyBytes.get();
}

void set_http_max_reply_bytes(qint64 bytes)
{
    httpMaxReplyBytes.set(bytes);
}

qint64 most_rows(qint64 smallest_row_bytes, qint64 max_bytes)
{
    // n rows take at least n * smallest_row_bytes - 1 (no separator after the last) + 2
    // (the brackets) bytes.
    const qint64 room = max_bytes - kEnvelopeBytes - 1;
    // With max_bytes 10000 and rows of at least 100 bytes, room is 5903 and the result 59. A
    // max_bytes of 4097 or less leaves no room and gives 0, and qMax keeps a row size of zero or
    // below from reaching the division.
    return room > 0 ? room / qMax<qint64>(1, smallest_row_bytes) : 0;
}

void refuse_rows(qint64 rows, qint64 max_bytes)
{
    throw MessageException(QStringLiteral("Reply too large: more than %1 rows cannot fit in the maximum message size "
                                          "of %2 bytes; ask for fewer rows")
                               .arg(rows)
                               .arg(max_bytes));
}

bool fits(qint64 written_bytes, qint64 max_bytes)
{
    // The bound is inclusive: with max_bytes 10000, 5904 written bytes fit and 5905 do not.
    return written_bytes + kEnvelopeBytes <= max_bytes;
}

void ensure_fits(qint64 rows, qint64 written_bytes, qint64 max_bytes)
{
    // The decision rests on the bytes alone; rows only fills in the message, so a wrong count
    // would mislead the reader but not change the outcome.
    if (fits(written_bytes, max_bytes))
        return;
    throw MessageException(QStringLiteral("Reply too large: %1 rows take %2 bytes, above the maximum message size of "
                                          "%3 bytes; ask for fewer rows")
                               .arg(rows)
                               .arg(written_bytes)
                               .arg(max_bytes));
}

QString too_large_text(qint64 reply_bytes, qint64 max_bytes)
{
    return QStringLiteral("Reply too large: %1 bytes, above the maximum message size of %2 bytes; ask for less")
        .arg(reply_bytes)
        .arg(max_bytes);
}

QString too_large_to_send_text(qint64 sent_bytes, qint64 max_bytes)
{
    return QStringLiteral("Reply too large: %1 bytes as sent, above the maximum reply size of %2 bytes; ask for less")
        .arg(sent_bytes)
        .arg(max_bytes);
}

} // namespace reply_size
