/*
 * Refuses a reply too large for the broker, trying the caller's cheap estimate before measuring
 * the exact compact size.
 */
#include "reply_size_limit.h"

#include <QJsonDocument>
#include <QString>

#include "exceptions.h"

namespace reply_size {

void ensure_fits(const QJsonArray& rows, qint64 estimate, qint64 max_bytes)
{
    // An estimate below the real size would let an oversized reply through; at the default
    // maximum, up to 134213632 bytes pass.
    if (estimate + kEnvelopeBytes <= max_bytes)
        return;
    const qint64 written = QJsonDocument(rows).toJson(QJsonDocument::Compact).size();
    if (written + kEnvelopeBytes <= max_bytes)
        return;
    throw MessageException(QStringLiteral("Reply too large: %1 rows take %2 bytes, above the maximum message size of "
                                          "%3 bytes; ask for fewer rows")
                               .arg(rows.size())
                               .arg(written)
                               .arg(max_bytes));
}

} // namespace reply_size
