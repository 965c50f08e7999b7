/*
 * Reads, filters and writes device rows in main.radiomodems over a shared connection. The reads
 * select device_columns and turn typed rows into vantri_dev_model through device_row; GetDevices
 * builds its own text because it also serves counts and lists of distinct values. Clients turns
 * the client list given at construction into SQL conditions for the scoped calls. UpdateDevice
 * keeps its prepared statement in the object between calls, so it must reset it after each step,
 * while the other methods prepare theirs anew. SQL failures are thrown as db->failure, and a
 * missing device asked for by id as no_dev_in_db.
 */
#include "sqlitedevicerepository_direct.h"

#include "database.h"
#include "device_row.h"
#include "exceptions.h"
#include "sql_text.h"

#include <QStringList>
#include <algorithm>
#include <iterator>
#include <variant>

namespace {

// Rows of this list are read into device_row::row_t by position, so a column added, dropped or
// moved here needs the same change there.
const char* const device_columns =
    "batch_id, vantri_ver, dl_strength, ul_messages_per_ack, ul_base_freq, dl_mode, dl_phy, dl_messages_per_ack, "
    "dl_base_freq, key, id, hw_type, protocol, dl_num_of_retries, tx_antenna, rx_antenna,  bs_data, ul_bitrates, "
    "dl_bitrates, crypto_iter_ul, crypto_iter_dl,latitude,longitude,geo_prec,freq_plan,ul_lasttime,ul_phy";

const char* const access_error = "Error while check device accassability";

// The stored number of a downlink mode filter; any name outside the five is mode 0.
int mode_number(const QString& name)
{
    // The position is the number compared with dl_mode, so the order matters: "CRX" gives 2. A
    // misspelt name gives 0 and therefore filters like "NRX".
    static const char* const names[] = {"NRX", "DRX", "CRX", "TRANSPARENT", "OFF"};
    for (int i = 0; i < 5; ++i)
        if (name == QLatin1String(names[i]))
            return i;
    return 0;
}

// Seconds stored for the last uplink; an unset time is stored as 0, the epoch.
qint64 lasttime_column(const QDateTime& t)
{
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

// SQLITE_DONE is the normal end of a write, also when it touched no row. Other codes except
// SQLITE_ROW count as failure, and the caller throws.
bool step_ok(const database& db, sqlite3_stmt* st)
{
    const int rc = db.step(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

} // namespace

SqliteDeviceRepositoryDirect::SqliteDeviceRepositoryDirect(std::shared_ptr<database> connection,
                                                           const QList<client_model>& scope)
    : db(std::move(connection)), clients(scope)
{
}

// Judges by whether a row came back, not by its value, and binds the id as parameter 1. Both
// callers share the access error text.
bool SqliteDeviceRepositoryDirect::any_row(const QString& statement, int id)
{
    database::query q = db->prepare(statement);
    if (!q || !bind_value(q.get(), 1, id))
        throw db->failure(QString::fromLatin1(access_error));
    std::list<std::tuple<std::optional<int>>> rows;
    if (!database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(QString::fromLatin1(access_error));
    return !rows.empty();
}

bool SqliteDeviceRepositoryDirect::IsDeviceAccesable(int id)
{
    // Without a FROM, the SELECT gives one row if the reach condition holds and none otherwise. A
    // device can therefore be accessible without being stored, which GetReachableDevice uses to
    // tell the two cases apart.
    return any_row(QStringLiteral("SELECT 1 WHERE %1").arg(Clients::DeviceReach(clients)), id);
}

bool SqliteDeviceRepositoryDirect::IsDeviceExists(int id)
{
    return any_row(QStringLiteral("SELECT 1 FROM main.radiomodems WHERE id=?"), id);
}

// `statement` must select device_columns, and `bound_ids` fill its parameters from index 1 in
// their order. An empty result is not an error here; GetDevice and GetReachableDevice decide what
// it means.
std::list<vantri_dev_model> SqliteDeviceRepositoryDirect::select_devices(const QString& statement,
                                                                         const QString& error,
                                                                         const std::vector<int>& bound_ids)
{
    database::query q = db->prepare(statement);
    if (!q)
        throw db->failure(error);
    int index = 1;
    for (int id : bound_ids)
        if (!bind_value(q.get(), index++, id))
            throw db->failure(error);
    std::list<device_row::row_t> rows;
    if (!database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(error);
    // Every row is converted before anything is returned: one bad row fails the whole read.
    // Each row goes as soon as it is converted, so the next model reuses its memory (a whole
    // network's rows would otherwise stay until the end, beside their models).
    std::list<vantri_dev_model> devices;
    while (!rows.empty()) {
        devices.push_back(device_row::to_model(rows.front()));
        rows.pop_front();
    }
    return devices;
}

vantri_dev_model SqliteDeviceRepositoryDirect::GetDevice(int id)
{
    const QString statement =
        QStringLiteral("SELECT %1 FROM main.radiomodems WHERE id=?").arg(QString::fromLatin1(device_columns));
    std::list<vantri_dev_model> found = select_devices(
        statement, QStringLiteral("Error while select device for id=%1").arg(id), {id});
    if (found.empty())
        throw no_dev_in_db(id);
    vantri_dev_model device = std::move(found.front());
    device.modem_id = static_cast<quint32>(id);
    return device;
}

// A device that is stored and within reach costs one statement. If id 12 gives no row,
// IsDeviceAccesable(12) decides: false returns nullopt, true goes on to GetDevice(12), which
// throws no_dev_in_db, or returns the device if it was stored in the meantime.
std::optional<vantri_dev_model> SqliteDeviceRepositoryDirect::GetReachableDevice(int id)
{
    // The device's own id is known to the subquery only as the bound value.
    const QString statement = QStringLiteral("SELECT %1 FROM main.radiomodems WHERE id=?1 AND %2")
                                  .arg(QString::fromLatin1(device_columns), Clients::DeviceReach(clients));
    std::list<vantri_dev_model> found = select_devices(
        statement, QStringLiteral("Error while select device for id=%1").arg(id), {id});
    if (!found.empty()) {
        found.front().modem_id = static_cast<quint32>(id);
        return std::move(found.front());
    }
    // Not stored, or out of reach: the caller learns which.
    if (!IsDeviceAccesable(id))
        return std::nullopt;
    return GetDevice(id);
}

std::list<vantri_dev_model> SqliteDeviceRepositoryDirect::GetAllDevices()
{
    return select_devices(QStringLiteral("SELECT %1 FROM main.radiomodems").arg(QString::fromLatin1(device_columns)),
                          QStringLiteral("Error while select all devices"), {});
}

// Answers one of four questions per call: a count, the distinct hardware types, the distinct
// protocols or the devices themselves. The first three go out through their pointers and the
// returned list is then empty. Scope and filters apply to all four alike. An empty text, a zero
// number and an empty `ids` mean no such filter.
std::list<vantri_dev_model> SqliteDeviceRepositoryDirect::GetDevices(
    const std::vector<int>& ids, const QString& hw_type, const QString& protocol, const QString& dl_mode,
    const QString& ul_phy, const QString& dl_phy, unsigned ul_lasttime_from, unsigned ul_lasttime_to,
    unsigned freq_plan, int limit, int offset, int* total, QList<QString>* hw_types, QList<QString>* protocols)
{
    const QString error = QStringLiteral("Error while select devices");
    enum class Mode { count, hw_types, protocols, devices };
    // The first pointer set wins, in the order total, hw_types, protocols; with two of them set,
    // the later one is left untouched.
    const Mode mode = total ? Mode::count : hw_types ? Mode::hw_types : protocols ? Mode::protocols : Mode::devices;

    QString sql;
    switch (mode) {
    case Mode::count: sql = QStringLiteral("SELECT count(id) FROM main.radiomodems WHERE "); break;
    case Mode::hw_types: sql = QStringLiteral("SELECT distinct(hw_type) FROM main.radiomodems WHERE"); break;
    case Mode::protocols: sql = QStringLiteral("SELECT distinct(protocol) FROM main.radiomodems WHERE"); break;
    case Mode::devices:
        sql = QStringLiteral("SELECT %1 FROM main.radiomodems WHERE ").arg(QString::fromLatin1(device_columns));
        break;
    }
    // The space is needed, as two of the texts above end right at WHERE. The scope is the first
    // condition, so the filters below can each begin with AND, and it must bring no parameters of
    // its own, because binding starts at 1 with the first filter value.
    sql += QLatin1Char(' ') + Clients::DeviceScope(clients, QStringLiteral("id"));

    // Every filter value is bound: the texts come from API callers.
    std::vector<std::variant<QString, qint64>> values;
    // Both filter helpers append a placeholder and its value together, which keeps text and values
    // in step. With hw_type "A", freq_plan 3 and ids {5, 6}, the conditions are hw_type=?,
    // freq_plan=? and id IN over two placeholders, and the values are "A", 3, 5, 6 at indexes 1 to
    // 4. A new filter must add both parts at the same point.
    auto text_filter = [&](const QString& value, const char* column) {
        if (value.isEmpty())
            return;
        sql += QStringLiteral(" AND %1=?").arg(QLatin1String(column));
        values.emplace_back(value);
    };
    auto number_filter = [&](qint64 value, bool present, const char* piece) {
        if (!present)
            return;
        sql += QLatin1String(piece);
        values.emplace_back(value);
    };
    text_filter(hw_type, "hw_type");
    text_filter(protocol, "protocol");
    // Presence is judged by the name and not by the number, because 0 is itself a mode: "NRX" must
    // filter by dl_mode=0, while an empty name must not filter at all.
    number_filter(mode_number(dl_mode), !dl_mode.isEmpty(), " AND dl_mode=?");
    text_filter(ul_phy, "ul_phy");
    text_filter(dl_phy, "dl_phy");
    number_filter(freq_plan, freq_plan != 0, " AND freq_plan=?");
    // Both bounds are inclusive and in seconds since the epoch, as lasttime_column stores them.
    // Devices with no uplink are stored as 0, so a lower bound leaves them out, while an upper
    // bound alone lets them in.
    number_filter(ul_lasttime_from, ul_lasttime_from != 0, " AND ul_lasttime >= ?");
    number_filter(ul_lasttime_to, ul_lasttime_to != 0, " AND ul_lasttime <= ?");
    if (!ids.empty()) {
        sql += QStringLiteral(" AND id IN (%1)").arg(vec_to_bind(ids));
        for (int id : ids)
            values.emplace_back(qint64(id));
    }
    // The count covers every matching device, whatever page is asked for.
    if (mode != Mode::count && limit != 0) {
        // Limit 10 with offset 20 gives " LIMIT 10 OFFSET 20". With limit 0 the offset is ignored,
        // since SQLite accepts OFFSET only after LIMIT. The distinct lists are paged in the same
        // way.
        sql += QStringLiteral(" LIMIT %1").arg(limit);
        if (offset != 0)
            sql += QStringLiteral(" OFFSET %1").arg(offset);
    }

    database::query q = db->prepare(sql);
    if (!q)
        throw db->failure(error);
    int index = 1;
    for (const auto& v : values) {
        // The held type picks the bind overload, so texts are compared as text and numbers as
        // integers.
        const bool bound = std::holds_alternative<QString>(v) ? bind_value(q.get(), index, std::get<QString>(v))
                                                              : bind_value(q.get(), index, std::get<qint64>(v));
        if (!bound)
            throw db->failure(error);
        ++index;
    }

    std::list<vantri_dev_model> devices;
    if (mode == Mode::count) {
        std::list<std::tuple<std::optional<int>>> rows;
        if (!database::get_rows_typed(q.get(), rows, db.get()))
            throw db->failure(error);
        *total = rows.empty() ? 0 : std::get<0>(rows.front()).value_or(0);
        return devices;
    }
    if (mode == Mode::hw_types || mode == Mode::protocols) {
        std::list<std::tuple<std::optional<QString>>> rows;
        if (!database::get_rows_typed(q.get(), rows, db.get()))
            throw db->failure(error);
        // Values are appended to what the caller's list already holds, and a NULL column adds an
        // empty text.
        QList<QString>* out = mode == Mode::hw_types ? hw_types : protocols;
        for (const auto& r : rows)
            out->append(std::get<0>(r).value_or(QString()));
        return devices;
    }
    std::list<device_row::row_t> rows;
    if (!database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(error);
    for (const device_row::row_t& r : rows)
        devices.push_back(device_row::to_model(r));
    return devices;
}

void SqliteDeviceRepositoryDirect::UpdateDevice(const vantri_dev_model& d)
{
    // A row whose stored columns already hold these values is left alone: most saves repeat
    // what is stored, and an unchanged row then costs a read instead of a page write.
    static const QString statement = [] {
        // The position in this array is the parameter number: vantri_ver is ?1, bs_data ?15,
        // ul_lasttime ?25 and ul_phy ?26, with the id following as ?27. The two bind_struct calls
        // below rely on these numbers, so a change here must be made there at the same place.
        const char* const columns[] = {
            "vantri_ver", "ul_base_freq", "dl_base_freq", "dl_mode", "hw_type", "protocol", "key",
            "dl_strength", "ul_messages_per_ack", "dl_messages_per_ack", "dl_phy", "dl_num_of_retries",
            "tx_antenna", "rx_antenna", "bs_data", "ul_bitrates", "dl_bitrates", "batch_id", "crypto_iter_ul",
            "crypto_iter_dl", "latitude", "longitude", "geo_prec", "freq_plan", "ul_lasttime", "ul_phy"};
        // Compared first, the columns an uplink changes: the test then stops at once for the
        // device of every uplink (ul_lasttime, bs_data).
        const char* const changing[] = {"ul_lasttime", "bs_data"};
        QStringList sets;
        QStringList differs;
        QStringList differs_rest;
        int index = 1;
        for (const char* column : columns) {
            // Numbered parameters let one bound value serve twice, in SET and in the comparison.
            // IS NOT also treats NULL as a value: a stored NULL differs from 5 and equals NULL.
            // With <> the comparison would yield NULL, and a row holding NULLs could be left
            // without its update.
            sets << QStringLiteral("%1=?%2").arg(QLatin1String(column)).arg(index);
            const bool first = std::find_if(std::begin(changing), std::end(changing), [&](const char* c) {
                                   return qstrcmp(c, column) == 0;
                               }) != std::end(changing);
            (first ? differs : differs_rest) << QStringLiteral("%1 IS NOT ?%2").arg(QLatin1String(column)).arg(index);
            ++index;
        }
        // Both groups keep the order of `columns`, so the test reads bs_data IS NOT ?15 OR
        // ul_lasttime IS NOT ?25 OR vantri_ver IS NOT ?1 and so on. The order affects only the
        // cost, not which rows are updated.
        differs += differs_rest;
        return QStringLiteral("UPDATE main.radiomodems SET %1 WHERE id=?%2 AND (%3)")
            .arg(sets.join(QLatin1Char(',')))
            .arg(index)
            .arg(differs.join(QStringLiteral(" OR ")));
    }();
    const vantri_prot_model& p = d.prot_model;
    // A batch updates many devices through one repository: the statement is prepared once.
    if (!update_statement)
        update_statement = db->prepare(statement);
    // Null if the prepare failed; the bind below then stops at its first test and the call throws.
    // The member stays empty in that case, so the next call prepares again.
    sqlite3_stmt* q = update_statement.get();
    // Every parameter is bound on every call, the texts without a copy: they live until the
    // step below, and the statement is bound anew before its next one.
    const auto utf8 = [](const QString& text) { return text.toUtf8(); };
    const QByteArray& hw_type = hw_type_text.of(d.hw_type, utf8);
    const QByteArray& protocol = protocol_text.of(d.protocol, utf8);
    const QByteArray& ul_bitrates = ul_bitrates_text.of(p.ul_bitrates, device_row::phys_text);
    const QByteArray& dl_bitrates = dl_bitrates_text.of(p.dl_bitrates, device_row::phys_text);
    // The key and bs_data bytes are held in named locals because the statement borrows them: a
    // temporary would be gone before the step reads it.
    const QByteArray key = device_row::key_blob(d);
    const QByteArray bs_data = device_row::bs_data_text(d.bs_data);
    // The first group fills parameters 1 to 14, the second starts at 15 and ends with modem_id at
    // 27. The types listed in each group must match the values one for one.
    const bool bound = q
        && bind_struct<qint32, qint32, qint32, vantri_mode_t, borrowed_text, borrowed_text, borrowed_blob, qint32,
                       qint32, qint32, borrowed_text, qint32, vantri_rf_antenna_t, vantri_rf_antenna_t>::
               f(q, 1, d.vantri_ver, d.ul_base_freq, d.dl_base_freq, p.dl_mode, {hw_type}, {protocol}, {key},
                 d.dl_strength, p.ul_messages_per_ack, p.dl_messages_per_ack,
                 {device_row::phy_name_utf8(p.dl_phy)}, p.dl_num_of_retries, p.tx_antenna, p.rx_antenna)
        && bind_struct<borrowed_text, borrowed_text, borrowed_text, quint32, quint32, quint32, double, double, double,
                       quint16, qint64, borrowed_text, quint32>::
               f(q, 15, {bs_data}, {ul_bitrates}, {dl_bitrates}, d.batch_id, d.crypto_iter_ul, d.crypto_iter_dl,
                 d.latitude, d.longitude, d.geo_prec, d.freq_plan, lasttime_column(d.ul_lasttime),
                 {device_row::phy_name_utf8(p.ul_phy)}, d.modem_id);
    // An id that is not stored, like a row left unchanged, still ends with SQLITE_DONE, so neither
    // is reported to the caller.
    const bool stepped = bound && step_ok(*db, q);
    // Done before the check, so a failed step also leaves the kept statement ready to be bound by
    // the next call.
    if (q)
        sqlite3_reset(q);
    if (!stepped)
        throw db->failure(statement);
}

void SqliteDeviceRepositoryDirect::CreateDevice(const vantri_dev_model& d)
{
    // OR REPLACE removes a stored row that conflicts on a unique key before inserting. The columns
    // not named here, among them bs_data, batch_id, ul_lasttime and both phy columns, then take
    // the table's defaults and lose what the old row held; UpdateDevice is the call that writes
    // them.
    const QString statement = QStringLiteral(
        "INSERT OR REPLACE INTO main.radiomodems (id, vantri_ver, ul_base_freq,dl_base_freq, dl_mode,hw_type,protocol,key,"
        "dl_strength,dl_num_of_retries,tx_antenna,rx_antenna,ul_bitrates,dl_bitrates,crypto_iter_ul,crypto_iter_dl,"
        "latitude,longitude,geo_prec,freq_plan) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ");
    const vantri_prot_model& p = d.prot_model;
    database::query q = db->prepare(statement);
    // Twelve values fill parameters 1 to 12 and eight more fill 13 to 20, in the order of the
    // column list above. That order differs from UpdateDevice's: here the id comes first and the
    // message-per-ack columns are absent.
    const bool bound = q
        && bind_struct<quint32, qint32, qint32, qint32, vantri_mode_t, QString, QString, QByteArray, qint32, qint32,
                       vantri_rf_antenna_t, vantri_rf_antenna_t>::
               f(q.get(), 1, d.modem_id, d.vantri_ver, d.ul_base_freq, d.dl_base_freq, p.dl_mode, d.hw_type,
                 d.protocol, device_row::key_blob(d), d.dl_strength, p.dl_num_of_retries, p.tx_antenna, p.rx_antenna)
        && bind_struct<utf8_text, utf8_text, quint32, quint32, double, double, double, quint16>::
               f(q.get(), 13, utf8_text{device_row::phys_text(p.ul_bitrates)}, utf8_text{device_row::phys_text(p.dl_bitrates)},
                 d.crypto_iter_ul, d.crypto_iter_dl, d.latitude, d.longitude, d.geo_prec, d.freq_plan);
    if (!bound || !step_ok(*db, q.get()))
        throw db->failure(statement);
}

void SqliteDeviceRepositoryDirect::DeleteDevice(int id)
{
    // Deleting an id that is not stored ends with SQLITE_DONE as well and raises no exception; a
    // caller that must know asks IsDeviceExists first.
    const QString statement = QStringLiteral("DELETE FROM main.radiomodems where id=%1").arg(id);
    database::query q = db->prepare(statement);
    if (!q || !step_ok(*db, q.get()))
        throw db->failure(statement);
}
