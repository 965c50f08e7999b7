/*
 * Inserts, searches and prunes rows of the messages table in the schema given at construction.
 * Both insert methods share insert_statement for the text and bind_message for the values, so
 * column order is settled in those two places. The iterator column holds the number made by
 * packed_iterator, and the duplicate check hashes that same number. Neither insert method calls
 * IsMessageUniq, so a caller that wants no duplicates asks it first. GetMessages and DeleteMessage
 * narrow their work to the client scope, while DeleteMessages works on age and type alone.
 */
#include "sqliteultrrepository_direct.h"

#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "message_hash.h"
#include "repository_support.h"
#include "sql_text.h"

#include <QStringList>
#include <array>
#include <cmath>

namespace {

// Leaves the throwing to the caller, which knows the statement text to report.
bool step_done(const database& db, sqlite3_stmt* st)
{
    const int rc = db.step(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

} // namespace

SqliteUltrRepositoryDirect::SqliteUltrRepositoryDirect(std::shared_ptr<database> connection,
                                                       const QList<client_model>& scope, const QString& schema_name)
    : db(std::move(connection)), clients(scope), schema(schema_name)
{
}

// Adds three flags as bits 7, 6 and 5 above the counter: f_system and f_multi with iterator 5 give
// 128 + 32 + 5 = 165. The parts stay distinct only while the iterator is below 32.
int SqliteUltrRepositoryDirect::packed_iterator(const ultr_model& m)
{
    return static_cast<int>((m.f_system ? 128u : 0u) + (m.f_ack ? 64u : 0u) + (m.f_multi ? 32u : 0u) + m.iterator);
}

// The arguments follow the order of the SQL expression in IsMessageUniq. The packed iterator is
// needed because the column holds it: hashing a plain 5 would not find a row stored with 165.
QByteArray SqliteUltrRepositoryDirect::message_hash(const ultr_model& m)
{
    return calculate_hash_for_messages(static_cast<int>(m.modem_id), packed_iterator(m), m.payload,
                                       static_cast<int>(m.type));
}

// Writes one group of twelve placeholders per row, so two rows make 24 parameters. The group size
// must equal message_columns, by which AddMessages spaces its rows.
QString SqliteUltrRepositoryDirect::insert_statement(int rows) const
{
    QStringList values;
    for (int i = 0; i < rows; ++i)
        values << QStringLiteral("(?,?,?,?,?,?,?,?,?,?,?,?)");
    return QStringLiteral("INSERT INTO %1.messages (modem_id, station_id, time_detected, time_saved, iterator, "
                          "payload, snr, rssi, freq, phy, type, comment) VALUES %2 ")
        .arg(schema, values.join(QLatin1Char(',')));
}

// Here first is the parameter number of the row's modem_id, counted from 1, and the other eleven
// values follow it. Payload and comment are only borrowed, so the caller must keep both unchanged
// until the statement has been stepped.
bool SqliteUltrRepositoryDirect::bind_message(sqlite3_stmt* st, int first, const ultr_model& m,
                                              const QByteArray& comment) const
{
    // The casts cut snr and rssi toward zero: -7.8 is stored as -7.
    return bind_struct<quint32, quint32, QDateTime, QDateTime, int, borrowed_blob, int, int, qint32, int, EntryType,
                       borrowed_text>::f(st, first, m.modem_id, m.station_id, m.time_detected, m.time_saved,
                                         packed_iterator(m), {m.payload}, static_cast<int>(m.snr),
                                         static_cast<int>(m.rssi), m.freq, static_cast<int>(m.phy), m.type, {comment});
}

void SqliteUltrRepositoryDirect::AddMessages(const std::list<ultr_model>& messages)
{
    // Rows go in statements of rows_per_insert: what a statement costs of its own (a cursor on
    // the table and on each of its indexes, the AUTOINCREMENT counter read and written) is
    // paid once for all of them. The rows are inserted in list order, so each gets the id it
    // would get alone. The rest goes one row a statement. A refused row undoes the rows of
    // its own statement too.
    auto next = messages.begin();
    int left = int(messages.size());
    // Captures next and left by reference, so a second call carries on where the first stopped.
    const auto insert = [&](int rows) {
        const QString statement = insert_statement(rows);
        database::query q = db->prepare(statement);
        if (!q)
            throw db->failure(statement);
        // Every parameter is bound for every statement, payloads and comments without a
        // copy: they stay in place until the step.
        std::array<QByteArray, rows_per_insert> comments;
        // One prepared statement serves all full groups of this size; a remainder smaller than
        // rows is left for the next call.
        for (; left >= rows; left -= rows) {
            for (int r = 0; r < rows; ++r, ++next) {
                comments[size_t(r)] = next->comment.toUtf8(); // a null comment is stored as the empty text
                // With twelve columns, row 0 starts at parameter 1, row 1 at 13 and row 2 at 25.
                if (!bind_message(q.get(), 1 + r * message_columns, *next, comments[size_t(r)]))
                    throw db->failure(statement);
            }
            // A throw here leaves the rows of earlier statements stored, unless a transaction held
            // by the caller undoes them.
            if (!step_done(*db, q.get()))
                throw db->failure(statement);
            // SQLite refuses to bind to a stepped statement until it is reset. The reset keeps the
            // old bindings, which the next pass replaces before it steps again.
            sqlite3_reset(q.get());
        }
    };
    // A short list skips preparing the long statement, and an empty one prepares nothing. If
    // rows_per_insert were 8, 19 messages would go as two statements of 8 rows and three of one.
    if (left >= rows_per_insert)
        insert(rows_per_insert);
    if (left > 0)
        insert(1);
}

void SqliteUltrRepositoryDirect::AddMessage(const ultr_model& message)
{
    const QString statement = insert_statement(1);
    database::query q = db->prepare(statement);
    // Held in a named variable because the binding borrows its bytes, which must last until
    // step_done has run.
    const QByteArray comment = message.comment.toUtf8(); // a null comment is stored as the empty text
    if (!q || !bind_message(q.get(), 1, message, comment) || !step_done(*db, q.get()))
        throw db->failure(statement);
}

// A message is a duplicate when a row with the same hash was detected less than 60 units of the
// column's time away, earlier or later: 59 apart counts, 60 does not. The hash function is not
// built into SQLite, so it must be registered on the connection before this prepare.
bool SqliteUltrRepositoryDirect::IsMessageUniq(const ultr_model& message)
{
    // The hash expression is written exactly as unique_mes_idx has it, so the engine
    // answers from the index.
    const QString statement = QStringLiteral("SELECT 1 FROM %1.messages WHERE "
                                             "calculate_hash_for_messages(modem_id,iterator,payload,type) = ? "
                                             "AND abs(time_detected-?)<60")
                                  .arg(schema);
    database::query q = db->prepare(statement);
    if (!q || !bind_struct<QByteArray, QDateTime>::f(q.get(), 1, message_hash(message), message.time_detected))
        throw db->failure(statement);
    std::list<std::tuple<std::optional<int>>> rows;
    if (!database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(statement);
    // Only the presence of a row matters; the selected 1 is never looked at.
    return rows.empty();
}

void SqliteUltrRepositoryDirect::DeleteMessages(double days, const std::vector<EntryType>& types)
{
    const std::optional<qint64> bound = repository_support::retention_bound(days);
    if (!bound)
        return;
    // Rows of type -1 go together with the listed types, and an empty list lifts the type filter
    // altogether. The piece brings its own leading space and closing AND, so the statement joins
    // it directly to WHERE.
    const QString type_piece =
        types.empty() ? QStringLiteral(" 1=1 AND") : QStringLiteral(" type IN (-1,%1) AND").arg(vec_to_bind(types));
    const QString statement =
        QStringLiteral("DELETE FROM %1.messages WHERE%2 time_detected <= ?").arg(schema, type_piece);
    database::query q = db->prepare(statement);
    if (!q)
        throw db->failure(statement);
    int index = 1;
    for (EntryType t : types)
        if (!bind_value(q.get(), index++, t))
            throw db->failure(statement);
    // The bound follows the types: with two types it is parameter 3, as the literal -1 takes no
    // number.
    if (!bind_value(q.get(), index, *bound) || !step_done(*db, q.get()))
        throw db->failure(statement);
}

// The iterator is compared with the stored column, so it must be the packed number, such as 165,
// and not the bare counter. When nothing matches, or the device is outside the scope, no row is
// deleted and no error is raised.
void SqliteUltrRepositoryDirect::DeleteMessage(const QDateTime& time_detected, int modem_id, EntryType type,
                                               int station_id, int iterator)
{
    const QString scope_piece =
        QLatin1Char(' ') + Clients::DeviceScope(clients, QStringLiteral("modem_id")) + QStringLiteral(" AND");
    // The iterator narrows the delete to the one message asked for.
    const QString statement = QStringLiteral("DELETE FROM %1.messages WHERE type=? AND modem_id=? AND%2 "
                                             "station_id=? AND time_detected=? AND iterator=?")
                                  .arg(schema, scope_piece);
    database::query q = db->prepare(statement);
    if (!q
        || !bind_struct<EntryType, int, int, QDateTime, int>::f(q.get(), 1, type, modem_id, station_id, time_detected,
                                                                iterator)
        || !step_done(*db, q.get()))
        throw db->failure(statement);
}

// Devices and clients are written into the text as numbers, so the parameters are only types,
// stations, from and to, in that order. With one type and two stations, the times take 4 and 5.
std::vector<ultr_model> SqliteUltrRepositoryDirect::GetMessages(const QDateTime& from, const QDateTime& to,
                                                                const std::vector<int>& modems,
                                                                const std::vector<int>& stations,
                                                                const std::vector<EntryType>& types, int limit,
                                                                bool ascending, bool by_time_saved)
{
    const QString select_error = QStringLiteral("Error while selecting messages");
    // A search by saving time is accepted for exactly one device; an empty list is refused as
    // well.
    if (by_time_saved && modems.size() != 1)
        throw db_general_error(select_error, QStringLiteral("No modem ID defined"));

    const QString modem_text = arrayToSql(modems);
    QString sql = QStringLiteral("SELECT modem_id, station_id, time_detected, time_saved, iterator, payload, snr, "
                                 "rssi, freq, phy, type, comment FROM %1.messages WHERE")
                      .arg(schema);
    sql += types.empty() ? QStringLiteral(" 1=1 AND") : QStringLiteral(" type IN (-1,%1) AND").arg(vec_to_bind(types));
    // An admin in the scope lifts the check against client_devices, leaving just the optional
    // device filter.
    if (Clients::HasAdmin(clients)) {
        if (!modems.empty())
            sql += QStringLiteral(" modem_id IN (%1) AND").arg(modem_text);
    } else {
        const QString modem_filter =
            modems.empty() ? QString() : QStringLiteral("AND device_id in(%1)").arg(modem_text);
        const bool unique_only = types.size() == 1 && types.front() == EntryType::UL_Uniq;
        // This limit counts the device links taken from the subquery, not messages, and is left
        // out when UL_Uniq is the only type asked for.
        const QString cap = unique_only ? QString() : QStringLiteral("LIMIT 10000");
        sql += QStringLiteral("  modem_id IN (SELECT device_id FROM main.client_devices WHERE client_id IN (%1) %2 %3) AND")
                   .arg(Clients::IdList(clients), modem_filter, cap);
    }
    if (!stations.empty())
        sql += QStringLiteral(" station_id IN (%1) AND").arg(vec_to_bind(stations));
    const QString time_column = by_time_saved ? QStringLiteral("time_saved") : QStringLiteral("time_detected");
    // A single arg() replaces both occurrences of %1, and the same column also sets the order
    // below, so range and sorting agree. Both ends are included.
    sql += QStringLiteral(" %1 >= ? AND %1 <= ?").arg(time_column);
    // The limit applies after sorting: ascending keeps the earliest rows of the range, descending
    // the latest.
    sql += QStringLiteral(" ORDER BY %1 %2  LIMIT  %3")
               .arg(time_column, ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"), QString::number(limit));

    database::query q = db->prepare(sql);
    if (!q)
        throw db->failure(select_error);
    int index = 1;
    for (EntryType t : types)
        if (!bind_value(q.get(), index++, t))
            break;
    for (int s : stations)
        if (!bind_value(q.get(), index++, s))
            break;
    bind_struct<QDateTime, QDateTime>::f(q.get(), index, from, to);

    // Each row becomes its model as it is read: the result is held once.
    std::vector<ultr_model> result;
    // These types must follow the SELECT list column by column, since the fields below are read by
    // position.
    const bool read = database::for_each_row_typed<int, int, qint64, qint64, int, QByteArray, int, int, int, int, int,
                                                   std::string>(
        q.get(),
        [&result](auto&& r) {
            ultr_model m;
            m.modem_id = static_cast<quint32>(std::get<0>(r).value());
            m.station_id = static_cast<quint32>(std::get<1>(r).value());
            m.time_detected = time_from_column(std::get<2>(r).value());
            m.time_saved = time_from_column(std::get<3>(r).value());
            m.iterator = static_cast<quint32>(std::get<4>(r).value());
            m.payload = std::get<5>(r).value_or(QByteArray());
            // A NULL snr or rssi reads as -1, so it cannot be told from a stored -1. The columns
            // read with a bare value() throw on NULL instead.
            m.snr = std::get<6>(r) ? static_cast<float>(*std::get<6>(r)) : -1.0f;
            m.rssi = std::get<7>(r) ? static_cast<float>(*std::get<7>(r)) : -1.0f;
            m.freq = std::get<8>(r).value();
            m.phy = static_cast<vantri_phy_channel_t>(std::get<9>(r).value());
            m.type = static_cast<EntryType>(std::get<10>(r).value());
            m.comment = QString::fromStdString(std::get<11>(r).value_or(std::string()));
            result.push_back(std::move(m));
        },
        db.get());
    // A failure partway through throws, so the rows gathered so far are dropped and never returned
    // as a full result.
    if (!read)
        throw db->failure(select_error);
    return result;
}
