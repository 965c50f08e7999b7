/*
 * Collects the keys that stayed unchanged across all records into one set, and leaves "kept" out
 * when that set is empty.
 */
#include "write_answer.h"

#include <QStringList>

QJsonDocument write_answer(const QJsonArray& records, const std::vector<request_fields::field>& written,
                           const kept_by_server& own_state)
{
    QSet<QString> writes;
    for (const request_fields::field& f : written)
        writes.insert(f.key);
    QSet<QString> kept;
    for (const QJsonValue element : records) {
        const QJsonObject record = element.toObject();
        // An empty std::function throws when called, so it is tested first.
        const QSet<QString> own = own_state ? own_state(record) : QSet<QString>();
        // With a and b written and b the server's own, a record naming a, b and c adds b and c.
        for (auto it = record.begin(); it != record.end(); ++it)
            if (!writes.contains(it.key()) || own.contains(it.key()))
                kept.insert(it.key());
    }
    QJsonObject answer{{QStringLiteral("result"), true}};
    if (!kept.isEmpty()) {
        // QSet has no fixed order; sorting makes the answer repeatable.
        QStringList keys = kept.values();
        keys.sort();
        answer.insert(QStringLiteral("kept"), QJsonArray::fromStringList(keys));
    }
    return QJsonDocument(answer);
}
