/*
 * Sorts the ids of a delete by two questions, stored and reached, and shapes the answer from the
 * result. An id that is reached but not stored lands in both lists of the plan.
 */
#include "delete_rule.h"

#include <QJsonObject>
#include <algorithm>

#include "item_refusal.h"

delete_plan plan_delete(const std::vector<int>& ids, const std::function<bool(int id)>& stored,
                        const std::function<bool(int id)>& reached, QString (*named)(quint32 id))
{
    delete_plan plan;
    for (int id : ids) {
        const bool is_stored = stored(id);
        const bool is_reached = reached(id);
        if (is_stored && !is_reached)
            refuse_item(named(quint32(id)));
        if (!is_stored)
            plan.not_stored.push_back(quint32(id));
        if (is_reached)
            plan.deleted.append(quint32(id));
    }
    return plan;
}

QJsonDocument delete_answer(const QJsonArray& not_stored)
{
    QJsonObject answer{{QStringLiteral("result"), true}};
    if (!not_stored.isEmpty())
        answer.insert(QStringLiteral("not_stored"), not_stored);
    return QJsonDocument(answer);
}

QJsonArray listed_ids(std::vector<quint32> ids)
{
    std::sort(ids.begin(), ids.end());
    // unique() drops only neighbouring duplicates, hence the sort first: 7, 3, 7 becomes 3, 7.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    QJsonArray listed;
    for (quint32 id : ids)
        listed.append(static_cast<qint64>(id));
    return listed;
}
