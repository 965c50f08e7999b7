/*
 * Appends a station's heartbeat values as a row, deletes rows by age and reads a window of them
 * back as bs_history. The insert, the select and row_t share one column order and to_history picks
 * values by position, so a new column has to be added in all four together. Only the read hands
 * the client scope on, through select_station_window.
 */
#include "sqlite_station_history_repository.h"

#include "database.h"
#include "exceptions.h"
#include "repository_support.h"
#include "sql_text.h"
#include "station_window_query.h"

namespace {

// bs_id, last_hb_time, temperature, fpga_temperature, bs_state, noise, dl_status,
// dl_busyness, dl_aver_busyness, max_power, max_duty_cycle, lbt, gps_lasttime, latitude,
// longitude, sim_number, balance, rssi.
using row_t = std::tuple<std::optional<int>, std::optional<qint64>, std::optional<int>, std::optional<int>,
                         std::optional<int>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<int>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<qint64>, std::optional<double>, std::optional<double>,
                         std::optional<QString>, std::optional<double>, std::optional<double>>;

// value() throws std::bad_optional_access on NULL, so a NULL in one of the first twelve columns
// makes the whole GetHistory call fail instead of dropping that row. The later columns may be
// NULL.
bs_history to_history(const row_t& r)
{
    bs_history h;
    h.bs_id = static_cast<quint32>(std::get<0>(r).value());
    h.last_hb_time = time_from_column(std::get<1>(r).value());
    h.temperature = std::get<2>(r).value();
    h.fpga_temperature = std::get<3>(r).value();
    h.bs_state = std::get<4>(r).value();
    h.noise = std::get<5>(r).value();
    h.dl_status = std::get<6>(r).value();
    h.dl_busyness = std::get<7>(r).value();
    h.dl_aver_busyness = std::get<8>(r).value();
    h.max_power = std::get<9>(r).value();
    h.max_duty_cycle = std::get<10>(r).value();
    h.lbt = std::get<11>(r).value() != 0;
    // A position counts only together with the time of its fix.
    const std::optional<qint64>& gps_time = std::get<12>(r);
    // NULL and 0 both mean there is no fix: a row with time 0 and latitude 55.7 leaves the
    // position as the fresh struct has it, while a row with a time but a NULL latitude gives 0.0.
    if (gps_time && *gps_time != 0) {
        h.gps_lasttime = time_from_column(*gps_time);
        h.latitude = std::get<13>(r).value_or(0.0);
        h.longitude = std::get<14>(r).value_or(0.0);
    }
    // So do the SIM's balance and signal level with its number.
    const std::optional<QString>& sim = std::get<15>(r);
    // Without a number the stored balance and level are left out even when they are not NULL.
    if (sim && !sim->isEmpty()) {
        h.sim_number = *sim;
        h.balance = static_cast<float>(std::get<16>(r).value_or(0.0));
        h.rssi = static_cast<float>(std::get<17>(r).value_or(0.0));
    }
    return h;
}

} // namespace

SqliteStationHistoryRepository::SqliteStationHistoryRepository(std::shared_ptr<database> connection,
                                                               const QList<client_model>& scope)
    : db(std::move(connection)), clients(scope)
{
}

void SqliteStationHistoryRepository::AddHistory(const bs_model& bs)
{
    const QString statement = QStringLiteral(
        "INSERT INTO main.station_history (bs_id, last_hb_time, temperature, fpga_temperature, bs_state, noise, "
        "dl_status, dl_busyness, dl_aver_busyness, max_power, max_duty_cycle, lbt, gps_lasttime, latitude, "
        "longitude, sim_number, balance, rssi) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ");
    // Binding goes by position from 1, so the eighteen types, the eighteen arguments and the
    // column list must keep one order.
    database::query q = db->prepare(statement);
    // The SIM's balance and level are kept with their fractions (the columns are REAL).
    bool ok = q
        && bind_struct<quint32, QDateTime, qint32, qint32, qint32, qint32, quint32, quint32, qint32, qint32, qint32,
                       bool, QDateTime, double, double, QString, double, double>::
               f(q.get(), 1, bs.bs_id, bs.last_hb_time, bs.temperature, bs.fpga_temperature, bs.bs_state, bs.noise,
                 bs.dl_status, bs.dl_busyness, bs.dl_aver_busyness, bs.max_power, bs.max_duty_cycle, bs.lbt,
                 bs.gps_lasttime, bs.latitude, bs.longitude, bs.sim_number, static_cast<double>(bs.gsm_balance),
                 static_cast<double>(bs.gsm_rssi));
    // A failed prepare or bind leaves ok false and skips the step, so the one throw below covers
    // all three.
    if (ok) {
        const int rc = db->step(q.get());
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    if (!ok)
        throw db->failure(statement);
}

void SqliteStationHistoryRepository::DeleteHistory(double days)
{
    const std::optional<qint64> bound = repository_support::retention_bound(days);
    if (!bound)
        return; // a negative age names no moment: nothing is old enough
    // The bound is a plain integer and needs no quoting in the text. It is inclusive: with a bound
    // of 1000 a heartbeat at 1000 is deleted and one at 1001 stays.
    const QString statement = QStringLiteral("DELETE FROM main.station_history WHERE  last_hb_time <= %1").arg(*bound);
    database::query q = db->prepare(statement);
    if (!q || !(db->step(q.get()) == SQLITE_DONE))
        throw db->failure(statement);
}

std::vector<bs_history> SqliteStationHistoryRepository::GetHistory(const std::vector<int>& bs_ids,
                                                                   const QDateTime& from, const QDateTime& to,
                                                                   int limit)
{
    const QString error = QStringLiteral("Error while selecting station's history");
    const QString sql = QStringLiteral(
        "SELECT bs_id, last_hb_time, temperature, fpga_temperature, bs_state, noise, dl_status, dl_busyness, "
        "dl_aver_busyness, max_power, max_duty_cycle, lbt, gps_lasttime, latitude, longitude, sim_number, balance, "
        "rssi FROM main.station_history WHERE");
    // The select text stops at WHERE, so it is not a complete statement until
    // select_station_window adds the conditions. The empty string is the extra condition, which
    // the history does not need.
    const std::list<row_t> rows = select_station_window<row_t>(*db, clients, sql, QStringLiteral("last_hb_time"),
                                                               QString(), bs_ids, from, to, limit, error);
    std::vector<bs_history> result;
    result.reserve(rows.size());
    for (const row_t& r : rows)
        result.push_back(to_history(r));
    return result;
}
