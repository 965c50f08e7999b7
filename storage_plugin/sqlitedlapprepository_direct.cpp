/*
 * Keeps application downlinks as rows of the downlinks table and turns those rows back into
 * models. Each operation builds its SQL text, with the schema name written in because SQLite
 * cannot bind an identifier, then prepares it on the shared connection and binds values by
 * position. The single-statement writes throw db->failure with the statement text when prepare,
 * bind or step fails. Reads hand their prepared statement to read, which steps it and converts the
 * rows through to_model. UpdateMessage joins two writes: it tries updateOwnRow first and falls
 * back to AddMessage.
 */
#include "sqlitedlapprepository_direct.h"

#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "repository_support.h"
#include "sql_text.h"

#include <cmath>

namespace {

// Reported by the reads in place of their SQL; the writes report the statement itself.
const char* const select_error = "Error while select downlinks";

// Columns of "SELECT *": tag_id, modem_id, station_id, payload, flags, status, posted_time,
// placeholder, noise, snr.
using row_t = std::tuple<std::optional<QString>, std::optional<int>, std::optional<int>, std::optional<QByteArray>,
                         std::optional<int>, std::optional<int>, std::optional<qint64>, std::optional<QString>,
                         std::optional<int>, std::optional<int>>;

// Fields are taken by position, so row_t must follow the column order that SELECT * yields.
// value() throws std::bad_optional_access on NULL, so only payload and placeholder may be NULL in
// a stored row.
dlapp_model to_model(const row_t& r)
{
    dlapp_model m;
    m.tag_id = std::get<0>(r).value();
    m.modem_id = static_cast<quint32>(std::get<1>(r).value());
    m.station_id = static_cast<quint32>(std::get<2>(r).value());
    m.payload = std::get<3>(r).value_or(QByteArray());
    // Only the low eight bits are kept: a stored 257 comes back as 1.
    m.flags = static_cast<quint8>(std::get<4>(r).value() & 0xff);
    m.status = static_cast<dlapp_model::DLAppStatus>(std::get<5>(r).value());
    m.posted_time = time_from_column(std::get<6>(r).value());
    m.placeholder = downlink_placeholder::fromText(std::get<7>(r).value_or(QString())); // nullable column
    m.noise = std::get<8>(r).value();
    m.snr = std::get<9>(r).value();
    return m;
}

} // namespace

// The scope list is held by value, so a later change to the caller's list does not reach this
// repository.
SqliteDlappRepositoryDirect::SqliteDlappRepositoryDirect(std::shared_ptr<database> connection,
                                                         const QList<client_model>& scope, const QString& schema_name)
    : db(std::move(connection)), clients(scope), schema(schema_name)
{
}

// Runs a statement with ten parameters in the order of AddMessage's column list, from tag_id as 1
// to snr as 10.
void SqliteDlappRepositoryDirect::write(const QString& statement, const dlapp_model& m)
{
    // A null placeholder is stored as the empty text, never as NULL.
    const QString placeholder = m.placeholder.text().isNull() ? QStringLiteral("") : m.placeholder.text();
    database::query q = db->prepare(statement);
    if (!q
        || !bind_struct<QString, quint32, quint32, QByteArray, int, dlapp_model::DLAppStatus, QDateTime, QString,
                        qint32, qint32>::f(q.get(), 1, m.tag_id, m.modem_id, m.station_id, m.payload,
                                           static_cast<int>(m.flags), m.status, m.posted_time, placeholder, m.noise,
                                           m.snr))
        throw db->failure(statement);
    // A statement without result rows ends in SQLITE_DONE; SQLITE_ROW is accepted as well, and any
    // other code throws.
    const int rc = db->step(q.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw db->failure(statement);
}

// Moves the unfinished downlinks of one device to the fault status in a single statement. A device
// with none is no error, because the step still ends in SQLITE_DONE.
void SqliteDlappRepositoryDirect::FailUnfinished(int modem_id)
{
    // Each arg() fills the lowest-numbered marker left, so the calls must stay in the order %1 to
    // %4. The statuses are written as digits, which leaves the device id as the only parameter.
    const QString statement =
        QStringLiteral("UPDATE %1.downlinks SET status=%2 WHERE modem_id=? AND status IN (%3, %4)")
            .arg(schema)
            .arg(int(dlapp_model::dl_fault))
            .arg(int(dlapp_model::dl_queued))
            .arg(int(dlapp_model::dl_inprocess));
    database::query q = db->prepare(statement);
    if (!q || !bind_value(q.get(), 1, modem_id)) // bound as every write binds the id
        throw db->failure(statement);
    const int rc = db->step(q.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw db->failure(statement);
}

void SqliteDlappRepositoryDirect::AddMessage(const dlapp_model& message)
{
    // This column list and the bind order in write must change together.
    write(QStringLiteral("INSERT INTO %1.downlinks (tag_id,modem_id,station_id,payload,flags,status,posted_time,"
                         "placeholder,noise,snr) VALUES (?,?,?,?,?,?,?,?,?,?) ")
              .arg(schema),
          message);
}

void SqliteDlappRepositoryDirect::UpdateMessage(const dlapp_model& message)
{
    // A status change rewrites the downlink's own row; a new downlink adds its row. The row
    // of another downlink that has the same id is never replaced: the insert fails on the id.
    if (!updateOwnRow(message))
        AddMessage(message);
}

// The result tells whether a row matched, not whether a value differs: SQLite counts a matched row
// as changed even when the new values equal the old ones. Saving an identical downlink again
// therefore returns true and leads to no insert.
bool SqliteDlappRepositoryDirect::updateOwnRow(const dlapp_model& m)
{
    // The downlink's own row: its id, its device and its posting time.
    const QString statement = QStringLiteral("UPDATE %1.downlinks SET station_id=?,payload=?,flags=?,status=?,"
                                             "placeholder=?,noise=?,snr=? WHERE tag_id=? AND modem_id=? AND "
                                             "posted_time=?")
                                  .arg(schema);
    // Same rule as in write, so an updated row and an inserted row hold an unset placeholder
    // alike.
    const QString placeholder = m.placeholder.text().isNull() ? QStringLiteral("") : m.placeholder.text();
    database::query q = db->prepare(statement);
    // The seven new values take parameters 1 to 7 and the three key values 8 to 10, an order
    // different from that of write.
    if (!q
        || !bind_struct<quint32, QByteArray, int, dlapp_model::DLAppStatus, QString, qint32, qint32, QString, quint32,
                        QDateTime>::f(q.get(), 1, m.station_id, m.payload, static_cast<int>(m.flags), m.status,
                                      placeholder, m.noise, m.snr, m.tag_id, m.modem_id, m.posted_time))
        throw db->failure(statement);
    const int rc = db->step(q.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw db->failure(statement);
    // Read on the connection that ran the statement, before it runs another.
    return sqlite3_changes(db->handle) > 0;
}

// Expects a statement already prepared and bound. The rows are all fetched before the first is
// converted, and no rows gives an empty list.
std::list<dlapp_model> SqliteDlappRepositoryDirect::read(sqlite3_stmt* st)
{
    std::list<row_t> rows;
    if (!database::get_rows_typed(st, rows, db.get()))
        throw db->failure(QString::fromLatin1(select_error));
    std::list<dlapp_model> result;
    for (const row_t& r : rows)
        result.push_back(to_model(r));
    return result;
}

dlapp_model SqliteDlappRepositoryDirect::GetMessage(const QString& tag)
{
    database::query q = db->prepare(QStringLiteral("SELECT * FROM %1.downlinks WHERE tag_id=?").arg(schema));
    if (!q || !bind_value(q.get(), 1, tag))
        throw db->failure(QString::fromLatin1(select_error));
    std::list<dlapp_model> found = read(q.get());
    // Unlike the list reads, a single read treats an absent id as an error and puts the id in its
    // text.
    if (found.empty())
        throw db_general_error(QStringLiteral("DL_APP message id not exists: ") + tag, QStringLiteral(""));
    return found.front();
}

std::list<dlapp_model> SqliteDlappRepositoryDirect::GetAllQueuedMessages()
{
    // The statuses are literal numbers here, while FailUnfinished takes its own from the enum, so
    // a renumbered enum needs this text changed by hand. There is no ORDER BY, so callers cannot
    // rely on the order.
    database::query q = db->prepare(QStringLiteral("SELECT * FROM %1.downlinks WHERE status=1 OR status=2").arg(schema));
    if (!q)
        throw db->failure(QString::fromLatin1(select_error));
    return read(q.get());
}

// Parameters are numbered in the order statuses, devices, stations, from, to. With two statuses,
// one device and no stations, the statuses take 1 and 2, the device 3, and the times 4 and 5.
std::list<dlapp_model> SqliteDlappRepositoryDirect::GetMessages(const QDateTime& from, const QDateTime& to,
                                                                const std::vector<int>& modems,
                                                                const std::vector<int>& stations,
                                                                const std::vector<dlapp_model::DLAppStatus>& statuses,
                                                                int limit)
{
    QString sql = QStringLiteral("SELECT * FROM %1.downlinks WHERE ").arg(schema);
    // The 1=1 keeps the WHERE valid without a status filter, so each later piece can begin with
    // AND.
    sql += statuses.empty() ? QStringLiteral(" 1=1") : QStringLiteral(" status IN (%1)").arg(vec_to_bind(statuses));
    // No value is bound for this piece, so its text must not bring a parameter of its own.
    sql += QStringLiteral(" AND ") + Clients::DeviceScope(clients, QStringLiteral("modem_id"));
    if (!modems.empty())
        sql += QStringLiteral(" AND modem_id IN (%1)").arg(vec_to_bind(modems));
    if (!stations.empty())
        sql += QStringLiteral(" AND station_id IN (%1)").arg(vec_to_bind(stations));
    sql += QStringLiteral(" AND posted_time >= ? AND posted_time <= ?");
    // Sorting comes before the cut, so the limit drops the oldest rows. SQLite takes a negative
    // limit as no limit.
    sql += QStringLiteral(" ORDER BY posted_time DESC  LIMIT  %1").arg(limit);

    database::query q = db->prepare(sql);
    if (!q)
        throw db->failure(QString::fromLatin1(select_error));
    int index = 1;
    for (dlapp_model::DLAppStatus s : statuses)
        if (!bind_value(q.get(), index++, s))
            break;
    for (int m : modems)
        if (!bind_value(q.get(), index++, m))
            break;
    for (int s : stations)
        if (!bind_value(q.get(), index++, s))
            break;
    // The index now stands just past the lists; with all three empty it is still 1.
    bind_struct<QDateTime, QDateTime>::f(q.get(), index, from, to);
    return read(q.get());
}

void SqliteDlappRepositoryDirect::DeleteMessage(const QString& tag)
{
    const QString statement = QStringLiteral("DELETE FROM %1.downlinks WHERE tag_id=?").arg(schema);
    database::query q = db->prepare(statement);
    if (!q || !bind_value(q.get(), 1, tag))
        throw db->failure(statement);
    const int rc = db->step(q.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw db->failure(statement);
}

void SqliteDlappRepositoryDirect::DeleteMessages(double days)
{
    const QString statement =
        QStringLiteral("DELETE FROM %1.downlinks WHERE status IN(0,1,2,3,4,5) AND posted_time <= ?").arg(schema);
    // Without a bound nothing is deleted, and the call returns before a statement is prepared.
    const std::optional<qint64> bound = repository_support::retention_bound(days);
    if (!bound)
        return;
    database::query q = db->prepare(statement);
    // The comparison includes the bound itself, so a row posted exactly then is deleted too.
    if (!q || !bind_value(q.get(), 1, *bound))
        throw db->failure(statement);
    const int rc = db->step(q.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw db->failure(statement);
}
