#pragma once
// The two "Reply too large" refusals of a list command, read back from its reply text: by the
// number of rows (before any is built) and by the written size of the rows.
#include <QRegularExpression>
#include <QString>
#include <QtGlobal>

// "more than N rows cannot fit ..." for a maximum of `max_bytes`: N, or -1 when the reply is
// not that refusal.
inline int refusedPast(const QString& reply, qint64 max_bytes)
{
    const QRegularExpression byCount(
        QStringLiteral(R"(^error: Reply too large: more than (\d+) rows cannot fit in the maximum message size of )"
                       R"(%1 bytes; ask for fewer rows$)")
            .arg(max_bytes));
    const QRegularExpressionMatch m = byCount.match(reply);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

inline bool refusedForSize(const QString& reply, qint64 max_bytes)
{
    static const QRegularExpression bySize(QStringLiteral(R"(^error: Reply too large: \d+ rows take \d+ bytes, )"));
    return bySize.match(reply).hasMatch()
        && reply.endsWith(
            QStringLiteral("above the maximum message size of %1 bytes; ask for fewer rows").arg(max_bytes));
}
