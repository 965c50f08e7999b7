// History pages of stored messages, for replays: keyset paging by (time_detected, id).
//
// The time-ordered index of one kind (time4_idx: type, time_detected, and the row id after
// them) gives the page order directly, so a page costs the rows it walks, not a sort of
// every remaining message of the devices. The device and station conditions are written
// with a unary "+" so the planner keeps that walk instead of switching to a per-device index
// and sorting. With several kinds the order is the same; SQLite then sorts the page.
#include "sqliteultrrepository_direct.h"

#include "database.h"
#include "exceptions.h"
#include "sql_text.h"

namespace {

QString kind_condition(const std::vector<EntryType>& types)
{
    if (types.empty())
        return QStringLiteral("1=1");
    if (types.size() == 1)
        return QStringLiteral("type = ?");
    return QStringLiteral("type IN (%1)").arg(vec_to_bind(types));
}

ultr_model message_of(sqlite3_stmt* st)
{
    auto int_at = [st](int col) { return sqlite3_column_int(st, col); };
    ultr_model m;
    m.modem_id = static_cast<quint32>(int_at(1));
    m.station_id = static_cast<quint32>(int_at(2));
    m.time_detected = time_from_column(sqlite3_column_int64(st, 3));
    m.time_saved = time_from_column(sqlite3_column_int64(st, 4));
    m.iterator = static_cast<quint32>(int_at(5));
    const int payload_bytes = sqlite3_column_bytes(st, 6);
    if (payload_bytes > 0)
        m.payload = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 6)), payload_bytes);
    m.snr = sqlite3_column_type(st, 7) == SQLITE_NULL ? -1.0f : static_cast<float>(int_at(7));
    m.rssi = sqlite3_column_type(st, 8) == SQLITE_NULL ? -1.0f : static_cast<float>(int_at(8));
    m.freq = int_at(9);
    m.phy = static_cast<vantri_phy_channel_t>(int_at(10));
    m.type = static_cast<EntryType>(int_at(11));
    if (sqlite3_column_type(st, 12) != SQLITE_NULL)
        m.comment = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 12)),
                                      sqlite3_column_bytes(st, 12));
    return m;
}

} // namespace

std::vector<stored_ultr> SqliteUltrRepositoryDirect::GetMessagesAfter(const QDateTime& after_time,
                                                                      qint64 after_row_id, const QDateTime& to,
                                                                      const std::vector<int>& modems,
                                                                      const std::vector<int>& stations,
                                                                      const std::vector<EntryType>& types, int limit)
{
    const QString select_error = QStringLiteral("Error while selecting a history page");
    QString sql = QStringLiteral("SELECT id, modem_id, station_id, time_detected, time_saved, iterator, payload, "
                                 "snr, rssi, freq, phy, type, comment FROM %1.messages WHERE %2")
                      .arg(schema, kind_condition(types));
    if (!modems.empty())
        sql += QStringLiteral(" AND +modem_id IN (%1)").arg(arrayToSql(modems));
    if (!Clients::HasAdmin(clients))
        sql += QStringLiteral(" AND +modem_id IN (SELECT device_id FROM main.client_devices WHERE client_id IN (%1))")
                   .arg(Clients::IdList(clients));
    if (!stations.empty())
        sql += QStringLiteral(" AND +station_id IN (%1)").arg(arrayToSql(stations));
    sql += QStringLiteral(" AND (time_detected, id) > (?, ?) AND time_detected <= ? ORDER BY time_detected, id "
                          "LIMIT %1")
               .arg(limit);

    database::query q = db->prepare(sql);
    if (!q)
        throw db->failure(select_error);
    int index = 1;
    bool bound = true;
    for (EntryType t : types)
        bound = bound && bind_value(q.get(), index++, t);
    bound = bound && bind_struct<QDateTime, qint64, QDateTime>::f(q.get(), index, after_time, after_row_id, to);
    if (!bound)
        throw db->failure(select_error);

    std::vector<stored_ultr> page;
    if (limit > 0)
        page.reserve(static_cast<std::size_t>(limit));
    for (;;) {
        const int rc = page.empty() ? db->step(q.get()) : sqlite3_step(q.get());
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            throw db->failure(select_error);
        page.push_back(stored_ultr{sqlite3_column_int64(q.get(), 0), message_of(q.get())});
    }
    return page;
}
