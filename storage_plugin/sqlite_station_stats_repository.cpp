/*
 * Inserts batches of per-period station figures, deletes them by age and reads a window of them
 * back as bs_stats. A batch is tried to its end and its failures are reported together in one
 * exception, while the delete and the read throw at their first failure. Only the read uses the
 * client scope.
 */
#include "sqlite_station_stats_repository.h"

#include "database.h"
#include "exceptions.h"
#include "repository_support.h"
#include "sql_text.h"
#include "station_window_query.h"

namespace {

// ts, bs_id, period, ul_total, ul_modems_total, ul_aver_rssi, aver_noise, dl_total,
// dl_modems_total, dl_aver_power, dl_busyness.
using row_t = std::tuple<std::optional<qint64>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<int>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<int>, std::optional<int>, std::optional<double>>;

// Goes by tuple position: the select starts with ts and then bs_id, whereas the insert starts with
// bs_id, so one list cannot be copied over the other. A NULL in any of the eleven columns makes
// value() throw, and GetStats then returns no rows at all.
bs_stats to_stats(const row_t& r)
{
    bs_stats s;
    s.ts = time_from_column(std::get<0>(r).value());
    s.bs_id = static_cast<quint32>(std::get<1>(r).value());
    s.period = std::get<2>(r).value();
    s.ul_total = std::get<3>(r).value();
    s.ul_modems_total = std::get<4>(r).value();
    s.ul_aver_rssi = std::get<5>(r).value();
    s.aver_noise = std::get<6>(r).value();
    s.dl_total = std::get<7>(r).value();
    s.dl_modems_total = std::get<8>(r).value();
    s.dl_aver_power = std::get<9>(r).value();
    s.dl_busyness = static_cast<float>(std::get<10>(r).value());
    return s;
}

} // namespace

SqliteStationStatsRepository::SqliteStationStatsRepository(std::shared_ptr<database> connection,
                                                           const QList<client_model>& scope)
    : db(std::move(connection)), clients(scope)
{
}

void SqliteStationStatsRepository::AddStats(const QList<bs_stats>& stats)
{
    if (stats.isEmpty())
        return;
    const QString statement = QStringLiteral(
        "INSERT INTO main.station_stats (bs_id, ts, period, ul_total, ul_modems_total, ul_aver_rssi, aver_noise, "
        "dl_total, dl_modems_total, dl_aver_power, dl_busyness) VALUES (?,?,?,?,?,?,?,?,?,?,?) ");
    QString errors;
    int first_code = 0; // of the first refused row: what the caller goes by
    for (const bs_stats& s : stats) {
        // Each row gets a fresh statement, so nothing has to be reset, and a refused row does not
        // end the loop: if the second of three is refused, the third is still tried. Rows already
        // inserted are not undone here; that takes a rollback of the caller's transaction.
        database::query q = db->prepare(statement);
        // The busyness keeps its fraction (the column is REAL).
        bool ok = q
            && bind_struct<quint32, QDateTime, qint32, qint32, qint32, qint32, qint32, qint32, qint32, qint32,
                           double>::f(q.get(), 1, s.bs_id, s.ts, s.period, s.ul_total, s.ul_modems_total,
                                      s.ul_aver_rssi, s.aver_noise, s.dl_total, s.dl_modems_total, s.dl_aver_power,
                                      static_cast<double>(s.dl_busyness));
        if (ok) {
            const int rc = db->step(q.get());
            ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
        }
        if (!ok) {
            // Zero stands for no failure yet, as SQLite's success code is 0. Later failures add
            // their text but not their code.
            if (first_code == 0)
                first_code = db->errcode();
            // The trailing spaces part the messages and keep errors non-empty even for an empty
            // message, which the check after the loop depends on.
            errors += db->errmsg() + QStringLiteral("   ");
        }
    }
    if (!errors.isEmpty())
        throw db_general_error(statement, errors, database::kind_of(first_code));
}

void SqliteStationStatsRepository::DeleteStats(double days)
{
    const std::optional<qint64> bound = repository_support::retention_bound(days);
    if (!bound)
        return; // a negative age names no moment: nothing is old enough
    const QString statement = QStringLiteral("DELETE FROM main.station_stats WHERE  ts <= %1").arg(*bound);
    database::query q = db->prepare(statement);
    // A delete that matches no row also ends in SQLITE_DONE, so it is not an error.
    if (!q || db->step(q.get()) != SQLITE_DONE)
        throw db->failure(statement);
}

std::vector<bs_stats> SqliteStationStatsRepository::GetStats(const std::vector<int>& bs_ids, const QDateTime& from,
                                                             const QDateTime& to, int limit, int period)
{
    const QString error = QStringLiteral("Error while selecting station's stats");
    const QString sql = QStringLiteral(
        "SELECT ts, bs_id, period, ul_total, ul_modems_total, ul_aver_rssi, aver_noise, dl_total, dl_modems_total, "
        "dl_aver_power, dl_busyness FROM main.station_stats WHERE");
    // A period of 0 leaves the filter out and reads rows of every period. A period of 60 gives "
    // AND period = 60", which can only stand behind another condition.
    const QString period_condition = period != 0 ? QStringLiteral(" AND period = %1").arg(period) : QString();
    const std::list<row_t> rows = select_station_window<row_t>(*db, clients, sql, QStringLiteral("ts"),
                                                               period_condition, bs_ids, from, to, limit, error);
    std::vector<bs_stats> result;
    result.reserve(rows.size());
    for (const row_t& r : rows)
        result.push_back(to_stats(r));
    return result;
}
