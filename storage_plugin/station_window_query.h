#pragma once
// The scoped time-window read that the station history and station statistics share:
// rows of the stations the clients may see (narrowed to the given ids when there are any)
// whose time column lies in [from, to], newest first, at most `limit` rows.
#include <QDateTime>
#include <QList>
#include <QString>
#include <list>
#include <vector>

#include "client_model.h"
#include "database.h"
#include "exceptions.h"
#include "repository_support.h"
#include "sql_text.h"

// `select_from` is the statement up to and including "FROM <table> WHERE"; `extra` is
// appended after the window condition (for example " AND period = 3").
template <class Row>
std::list<Row> select_station_window(database& db, const QList<client_model>& clients, QString sql,
                                     const QString& time_column, const QString& extra,
                                     const std::vector<int>& bs_ids, const QDateTime& from, const QDateTime& to,
                                     int limit, const QString& error)
{
    sql += QLatin1Char(' ') + Clients::StationScope(clients, QStringLiteral("bs_id")) + QStringLiteral(" AND");
    if (!bs_ids.empty())
        sql += QStringLiteral(" bs_id IN (%1) AND").arg(vec_to_bind(bs_ids));
    sql += QStringLiteral(" %1 >= ? AND %1 <= ?").arg(time_column);
    sql += extra;
    sql += QStringLiteral(" ORDER BY %1 DESC LIMIT  %2").arg(time_column).arg(limit);

    database::query q = db.prepare(sql);
    if (!q)
        throw db.failure(error);
    int index = 1;
    bool bound = true;
    for (int id : bs_ids)
        bound = bound && bind_value(q.get(), index++, id);
    bound = bound
        && bind_struct<qint64, qint64>::f(q.get(), index, repository_support::window_secs(from),
                                          repository_support::window_secs(to));
    std::list<Row> rows;
    if (!bound || !database::get_rows_typed(q.get(), rows, &db))
        throw db.failure(error);
    return rows;
}
