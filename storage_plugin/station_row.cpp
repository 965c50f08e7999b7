/*
 * Turns a station model into statement text and bound parameters, and a fetched row back into a
 * model. The order in `columns` is the contract: the placeholders, bind_row and the tuple
 * positions in to_model all follow it, so a column added or moved has to change in each of them.
 * Both statements are the same 27-value insert and differ only in what they do when the bs_id is
 * already stored, which is why one bind_row serves either.
 */
#include "station_row.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "database.h"
#include "json_text.h"
#include "sql_text.h"

namespace station_row {

// The nth name here is parameter ?n and tuple index n-1: noise stands fifth, is bound to ?5 and is
// read with std::get<4>.
const char* const columns =
    "bs_id, online_status, dl_status, status_duration, noise, temperature, fpga_temperature, dl_busyness, "
    "dl_aver_busyness, bs_state, rev_list, ul_bitrates, dl_bitrates, ul_base_freqs, dl_base_freqs, last_hb_time, "
    "bs_type, mode, timezone_offset, timezone, latitude, longitude, address, comment, gps_lasttime, "
    "ul_foreign_access, dl_foreign_access";

namespace {

QString json_text(const QJsonArray& array)
{
    // toJson() without an argument gives the indented form, line breaks included.
    return QString::fromUtf8(QJsonDocument(array).toJson());
}

utf8_text phys_text(const QList<vantri_phy_channel_t>& phys)
{
    JsonArrayText text;
    for (vantri_phy_channel_t p : phys)
        text.number(qint64(p));
    return {text.finish()};
}

utf8_text freqs_text(const QList<quint32>& freqs)
{
    JsonArrayText text;
    // The detour through qint32 writes frequencies from 2147483648 up as negative numbers:
    // 3000000000 is stored as -1294967296.
    for (quint32 f : freqs)
        text.number(qint64(qint32(f)));
    return {text.finish()};
}

// The columns of the fields clients set.
struct settable_column {
    station_fields field;
    const char* column;
};
// Of these columns, a status updates only latitude and longitude in a stored row, so a heartbeat
// leaves a client's address or comment alone. gps_lasttime is not settable: a position set by a
// client keeps the old fix time, and the next newer fix replaces it.
const settable_column settable_columns[] = {
    {station_field::timezone_offset, "timezone_offset"},
    {station_field::timezone, "timezone"},
    {station_field::latitude, "latitude"},
    {station_field::longitude, "longitude"},
    {station_field::address, "address"},
    {station_field::comment, "comment"},
    {station_field::ul_foreign_access, "ul_foreign_access"},
    {station_field::dl_foreign_access, "dl_foreign_access"},
};

// The columns a status stores whatever is stored.
const char* const reported_columns[] = {"online_status", "dl_status",       "status_duration", "noise",
                                        "temperature",   "fpga_temperature", "dl_busyness",     "dl_aver_busyness",
                                        "bs_state",      "rev_list",         "ul_bitrates",     "dl_bitrates",
                                        "ul_base_freqs", "dl_base_freqs",    "last_hb_time",    "bs_type",
                                        "mode"};

// A newer fix than the stored one (none stored reads as the epoch, as a station without one
// reports it).
const char* const newer_fix = "excluded.gps_lasttime > IFNULL(gps_lasttime, 0)";

QString assignment(const char* column)
{
    // Both %1 take the name, so "noise" gives noise=excluded.noise, where excluded is the row the
    // insert tried to store.
    return QStringLiteral("%1=excluded.%1").arg(QLatin1String(column));
}

// The row made whole when none is stored under the id, else `update`.
QString upsert(const QString& update)
{
    // ON CONFLICT(bs_id) needs a primary key or unique index on bs_id, or the statement does not
    // prepare. `update` must be what may follow DO: NOTHING, or UPDATE SET with at least one
    // assignment.
    return QStringLiteral("INSERT INTO main.stations (%1) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,"
                          "?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,?27) ON CONFLICT(bs_id) DO %2")
        .arg(QLatin1String(columns), update);
}

} // namespace

QString status_statement()
{
    // The text depends on no argument, so it is built at the first call and kept.
    static const QString statement = [] {
        QStringList sets;
        for (const char* column : reported_columns)
            sets << assignment(column);
        // SQLite evaluates every right-hand side against the old row, so setting gps_lasttime here
        // does not disturb the test for the other two. With 100 stored, a fix at 100 changes none
        // of the three and one at 101 changes all three.
        for (const char* column : {"latitude", "longitude", "gps_lasttime"})
            sets << QStringLiteral("%1=CASE WHEN %2 THEN excluded.%1 ELSE %1 END")
                        .arg(QLatin1String(column), QLatin1String(newer_fix));
        return upsert(QStringLiteral("UPDATE SET ") + sets.join(QLatin1Char(',')));
    }();
    return statement;
}

// Naming address and comment gives UPDATE SET address=excluded.address,comment=excluded.comment,
// in the table's order. Parameters of fields not named still need binding, since a station not yet
// stored is inserted whole.
QString fields_statement(station_fields named)
{
    QStringList sets;
    for (const settable_column& c : settable_columns)
        if (named & c.field)
            sets << assignment(c.column);
    // UPDATE SET with an empty list would be a syntax error; DO NOTHING leaves a stored row as it
    // is.
    return upsert(sets.isEmpty() ? QStringLiteral("NOTHING") : QStringLiteral("UPDATE SET ") + sets.join(QLatin1Char(',')));
}

bool bind_row(sqlite3_stmt* st, const bs_model& bs)
{
    return bind_value(st, 1, bs.bs_id) && bind_fields(st, 2, bs);
}

bool bind_fields(sqlite3_stmt* st, int first, const bs_model& bs)
{
    // The first call binds 14 values, hence first + 14 for the second, which binds 12. From
    // bind_row, first is 2: the calls fill ?2 to ?15 and ?16 to ?27.
    return bind_struct<quint32, quint32, quint32, qint32, qint32, qint32, quint32, qint32, qint32, QString, utf8_text,
                       utf8_text, utf8_text, utf8_text>::f(st, first, bs.online_status, bs.dl_status, bs.status_duration,
                                                     bs.noise, bs.temperature, bs.fpga_temperature, bs.dl_busyness,
                                                     bs.dl_aver_busyness, bs.bs_state,
                                                     json_text(QJsonArray::fromStringList(bs.rev_list)),
                                                     phys_text(bs.ul_bitrates), phys_text(bs.dl_bitrates),
                                                     freqs_text(bs.ul_base_freqs), freqs_text(bs.dl_base_freqs))
        && bind_struct<QDateTime, QString, QString, qint32, QString, double, double, QString, QString, QDateTime,
                       int, int>::f(st, first + 14, bs.last_hb_time, bs.bs_type, bs.mode, bs.timezone_offset,
                                    bs.timezone, bs.latitude, bs.longitude, bs.address, bs.comment, bs.gps_lasttime,
                                    bs.ul_foreigh_access ? 1 : 0, bs.dl_foreigh_access ? 1 : 0);
}

bs_model to_model(const row_t& r)
{
    // value() marks a column as required and throws when it is NULL; value_or() marks one that may
    // be NULL and gives its default.
    bs_model bs;
    // The row holds signed ints; the cast brings a negative one back to the upper half of the
    // quint32 range.
    bs.bs_id = static_cast<quint32>(std::get<0>(r).value());
    bs.online_status = static_cast<quint32>(std::get<1>(r).value());
    bs.dl_status = static_cast<quint32>(std::get<2>(r).value());
    bs.status_duration = static_cast<quint32>(std::get<3>(r).value());
    bs.noise = std::get<4>(r).value();
    bs.temperature = std::get<5>(r).value();
    bs.fpga_temperature = std::get<6>(r).value();
    bs.dl_busyness = static_cast<quint32>(std::get<7>(r).value());
    bs.dl_aver_busyness = std::get<8>(r).value();
    bs.bs_state = std::get<9>(r).value();
    bs.rev_list = toList<QString>(std::get<10>(r).value());
    bs.ul_bitrates = toList<vantri_phy_channel_t>(std::get<11>(r).value());
    bs.dl_bitrates = toList<vantri_phy_channel_t>(std::get<12>(r).value());
    bs.ul_base_freqs = toList<unsigned int>(std::get<13>(r).value());
    bs.dl_base_freqs = toList<unsigned int>(std::get<14>(r).value());
    bs.last_hb_time = time_from_column(std::get<15>(r).value());
    bs.bs_type = std::get<16>(r).value_or(QString());
    bs.mode = std::get<17>(r).value_or(QString());
    bs.timezone_offset = std::get<18>(r).value();
    bs.timezone = std::get<19>(r).value();
    bs.latitude = std::get<20>(r).value_or(0.0);
    bs.longitude = std::get<21>(r).value_or(0.0);
    bs.address = std::get<22>(r).value_or(QString());
    bs.comment = std::get<23>(r).value_or(QString());
    // NULL reads as the epoch, matching the IFNULL(gps_lasttime, 0) that status_statement compares
    // with.
    bs.gps_lasttime = time_from_column(std::get<24>(r).value_or(0));
    bs.ul_foreigh_access = std::get<25>(r).value() != 0 ? 1 : 0;
    bs.dl_foreigh_access = std::get<26>(r).value() != 0 ? 1 : 0;
    return bs;
}

} // namespace station_row
