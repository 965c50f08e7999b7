/*
 * Reads and writes base station rows in main.stations over a shared connection. Reads that yield
 * models end in read_stations, which turns typed rows into bs_model through station_row, while the
 * writes bind a whole station and step once. The client list given at construction becomes SQL
 * conditions, built by Clients, for the scoped calls; the other calls see the whole table. A
 * failed prepare, bind or step is thrown as db->failure, and a missing station asked for by id as
 * no_bs_in_db.
 */
#include "sqlitebsrepository_direct.h"

#include "database.h"
#include "exceptions.h"
#include "sql_text.h"
#include "station_row.h"

namespace {

const char* const select_error = "Error while selecting stations";

QString station_columns()
{
    return QString::fromLatin1(station_row::columns);
}

// A write that returns no rows ends with SQLITE_DONE at its first step. SQLITE_ROW passes as
// success too; other codes, such as a locked file or a broken constraint, give false and leave the
// throw to the caller.
bool step_ok(const database& db, sqlite3_stmt* st)
{
    const int rc = db.step(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

} // namespace

SqliteBSRepositoryDirect::SqliteBSRepositoryDirect(std::shared_ptr<database> connection,
                                                   const QList<client_model>& scope)
    : db(std::move(connection)), clients(scope)
{
}

// Accepts a null statement, so GetAllStations can hand over a failed prepare and get the same
// exception as for a failed read. The statement must select station_columns() in that order,
// because the rows are read into station_row::row_t.
std::list<bs_model> SqliteBSRepositoryDirect::read_stations(sqlite3_stmt* st)
{
    std::list<station_row::row_t> rows;
    if (!st || !database::get_rows_typed(st, rows, db.get()))
        throw db->failure(QString::fromLatin1(select_error));
    // Every row is converted before anything is returned: one bad row fails the whole read.
    std::list<bs_model> stations;
    for (const station_row::row_t& r : rows)
        stations.push_back(station_row::to_model(r));
    return stations;
}

bs_model SqliteBSRepositoryDirect::GetStation(int bs_id)
{
    std::list<bs_model> found =
        stations_with_id(QStringLiteral("SELECT %1 FROM main.stations WHERE bs_id=?1").arg(station_columns()), bs_id);
    if (found.empty())
        throw no_bs_in_db(bs_id);
    return found.front();
}

// The scoped read comes first, so a stored station within reach costs one statement. If id 7 gives
// no row, IsBSAccesable(7) decides: false returns nullopt, true goes on to GetStation(7), which
// throws no_bs_in_db, or returns the station if it was stored in the meantime.
std::optional<bs_model> SqliteBSRepositoryDirect::GetReachableStation(int bs_id)
{
    // The station's own id is known to the subquery only as the bound value.
    const QString statement = QStringLiteral("SELECT %1 FROM main.stations WHERE bs_id=?1 AND %2")
                                  .arg(station_columns(), Clients::StationReach(clients));
    std::list<bs_model> found = stations_with_id(statement, bs_id);
    if (!found.empty())
        return found.front();
    // Not stored, or out of reach: the caller learns which.
    if (!IsBSAccesable(bs_id))
        return std::nullopt;
    return GetStation(bs_id);
}

// The stations `statement` reads with `bs_id` bound first; the same text for every station,
// so its prepared form is kept.
std::list<bs_model> SqliteBSRepositoryDirect::stations_with_id(const QString& statement, int bs_id)
{
    database::query q = db->prepare(statement);
    if (!q || !bind_value(q.get(), 1, bs_id))
        throw db->failure(QString::fromLatin1(select_error));
    return read_stations(q.get());
}

std::list<bs_model> SqliteBSRepositoryDirect::GetAllStations()
{
    database::query q = db->prepare(QStringLiteral("SELECT %1 FROM main.stations").arg(station_columns()));
    return read_stations(q.get());
}

// With `total` set, the count is written there and the returned vector is empty; limit and offset
// are then ignored. Otherwise the page itself is returned. Status 0 and an empty `ids` mean no
// such filter. Limit 0 means no paging, and offset is then unused, as SQLite accepts OFFSET only
// after LIMIT.
std::vector<bs_model> SqliteBSRepositoryDirect::GetStations(const std::vector<int>& ids, OnlineStatusType status,
                                                            int limit, int offset, int* total)
{
    // The scope comes first and gives WHERE its opening condition, so the filters can simply add
    // AND. It must bring no parameters of its own, because binding below starts at index 1 with
    // the status.
    QString conditions = QLatin1Char(' ') + Clients::StationScope(clients, QStringLiteral("bs_id"));
    if (status != 0)
        conditions += QStringLiteral(" AND online_status=?");
    if (!ids.empty())
        conditions += QStringLiteral(" AND bs_id IN (%1)").arg(vec_to_bind(ids));

    QString sql;
    if (total) {
        // The count covers every matching station, whatever page is asked for.
        sql = QStringLiteral("SELECT count(bs_id) FROM main.stations WHERE") + conditions;
    } else {
        sql = QStringLiteral("SELECT %1 FROM main.stations WHERE").arg(station_columns()) + conditions;
        if (limit != 0) {
            sql += QStringLiteral(" LIMIT %1").arg(limit);
            if (offset != 0)
                sql += QStringLiteral(" OFFSET %1").arg(offset);
        }
    }

    database::query q = db->prepare(sql);
    if (!q)
        throw db->failure(QString::fromLatin1(select_error));
    // Values are bound in the order their placeholders were appended. With a status and ids {4,
    // 9}, the status takes index 1, 4 takes 2 and 9 takes 3; without a status the ids start at 1.
    int index = 1;
    bool bound = status == 0 || bind_value(q.get(), index++, static_cast<int>(status));
    for (int id : ids)
        bound = bound && bind_value(q.get(), index++, id);
    if (!bound)
        throw db->failure(QString::fromLatin1(select_error));

    std::vector<bs_model> result;
    if (total) {
        std::list<std::tuple<std::optional<int>>> rows;
        if (!database::get_rows_typed(q.get(), rows, db.get()))
            throw db->failure(QString::fromLatin1(select_error));
        *total = rows.empty() ? 0 : std::get<0>(rows.front()).value_or(0);
        return result;
    }
    std::list<bs_model> stations = read_stations(q.get());
    result.reserve(stations.size());
    for (bs_model& bs : stations)
        result.push_back(std::move(bs));
    return result;
}

void SqliteBSRepositoryDirect::SaveStationStatus(const bs_model& bs)
{
    store(station_row::status_statement(), bs);
}

void SqliteBSRepositoryDirect::WriteStationFields(const bs_model& bs, station_fields named)
{
    store(station_row::fields_statement(named), bs);
}

void SqliteBSRepositoryDirect::store(const QString& statement, const bs_model& bs)
{
    // One statement whether or not the row is stored: no read before the write, which would
    // ask for the file's write lock halfway.
    database::query q = db->prepare(statement);
    if (!q || !station_row::bind_row(q.get(), bs) || !step_ok(*db, q.get()))
        throw db->failure(statement);
}

void SqliteBSRepositoryDirect::CreateStation(const bs_model& bs)
{
    // bs_id takes parameter 1 and bind_fields fills 2 to 27, so the columns after bs_id must keep
    // the order in which bind_fields binds them. OR REPLACE removes a stored row that conflicts on
    // a unique key before inserting, so the old row is replaced whole.
    const QString statement = QStringLiteral(
        "INSERT OR REPLACE INTO main.stations (bs_id, online_status, dl_status, status_duration, noise, temperature, "
        "fpga_temperature, dl_busyness, dl_aver_busyness, bs_state, rev_list, ul_bitrates, dl_bitrates, "
        "ul_base_freqs, dl_base_freqs, last_hb_time, bs_type, mode, timezone_offset, timezone, latitude, longitude, "
        "address, comment,gps_lasttime,ul_foreign_access, dl_foreign_access) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ");
    database::query q = db->prepare(statement);
    if (!q || !bind_value(q.get(), 1, bs.bs_id) || !station_row::bind_fields(q.get(), 2, bs)
        || !step_ok(*db, q.get()))
        throw db->failure(statement);
}

// The answer is whether a row came back, not what it holds, so `statement` must select nothing for
// a "no". It takes the id as parameter 1.
bool SqliteBSRepositoryDirect::any_row(const QString& statement, const QString& error, int id)
{
    database::query q = db->prepare(statement);
    if (!q || !bind_value(q.get(), 1, id))
        throw db->failure(error);
    std::list<std::tuple<std::optional<int>>> rows;
    if (!database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(error);
    return !rows.empty();
}

bool SqliteBSRepositoryDirect::IsStationExists(int bs_id)
{
    return any_row(QStringLiteral("SELECT 1 FROM main.stations WHERE bs_id=?"),
                   QStringLiteral("Error while check station accassability"), bs_id);
}

bool SqliteBSRepositoryDirect::IsBSAccesable(int bs_id)
{
    // A SELECT without FROM gives one row when its WHERE holds and none otherwise, which turns the
    // reach condition alone into a yes or no.
    return any_row(QStringLiteral("SELECT 1 WHERE %1").arg(Clients::StationReach(clients)),
                   QStringLiteral("Error while check bs accassability"), bs_id);
}

void SqliteBSRepositoryDirect::DeleteStation(int bs_id)
{
    // An id that is not stored also ends with SQLITE_DONE, so deleting it raises no exception.
    const QString statement = QStringLiteral("DELETE FROM main.stations where bs_id=%1").arg(bs_id);
    database::query q = db->prepare(statement);
    if (!q || !step_ok(*db, q.get()))
        throw db->failure(statement);
}
