/*
 * Counts the message tables over the last sixty seconds, stores the five counts as one row of
 * main.stats, and answers rate and total queries from those rows instead of from the messages.
 * SetLastMinuteSample writes what the getters read, so it has to run regularly: a window without
 * samples gives zero. The counts come from the schema handed to the constructor, while the samples
 * stay in main.
 */
#include "sqlite_stat_repository_direct.h"

#include "database.h"
#include "exceptions.h"
#include "repository_support.h"
#include "sql_text.h"

namespace {

const qint64 minute = 60;
const qint64 hour = 60 * 60;
const qint64 day = 24 * 60 * 60;

// The stats column that holds a message type's count. Types without a case read msg, so a new type
// with a column of its own needs a case here.
QString column_of(MsgType type)
{
    switch (type) {
    case msg_ulapp: return QStringLiteral("ap_msg");
    case msg_dl: return QStringLiteral("dl_msg");
    case msg_dlapp: return QStringLiteral("ap_dl_msg");
    case msg_dlapp_delivered: return QStringLiteral("delivered_ap_dl_msg");
    default: return QStringLiteral("msg");
    }
}

// Runs a one-column query whose last two parameters are a window [from, to] and whose
// first ones are `leading`; the first row's value, or T() when there is none (or NULL).
template <class T>
T read_one(const database& db, const QString& statement, const QString& error, const std::vector<int>& leading,
           qint64 from, qint64 to)
{
    database::query q = db.prepare(statement);
    if (!q)
        throw db.failure(error);
    // SQLite numbers parameters from 1, and index runs on past the leading values: with two of
    // them they take 1 and 2, and the window takes 3 and 4.
    int index = 1;
    for (int v : leading)
        if (!bind_value(q.get(), index++, v))
            throw db.failure(error);
    if (!bind_struct<qint64, qint64>::f(q.get(), index, from, to))
        throw db.failure(error);
    std::list<std::tuple<std::optional<T>>> rows;
    if (!database::get_rows_typed(q.get(), rows, &db))
        throw db.failure(error);
    // sum() over no rows still returns one row holding NULL, so that case and an empty result must
    // both come out as zero.
    return rows.empty() ? T() : std::get<0>(rows.front()).value_or(T());
}

} // namespace

SqliteStatRepositoryDirect::SqliteStatRepositoryDirect(std::shared_ptr<database> connection,
                                                       const QString& schema_name)
    : db(std::move(connection)), schema(schema_name)
{
}

// Turns a stored minute count into a rate: 90 gives 90/60.0 = 1.5 per second. The decimal divisor
// matters, since SQLite divides two integers as integers and 90/60 would give 1. No sample in the
// last minute gives 0.
double SqliteStatRepositoryDirect::GetMessagesPerSec(MsgType type)
{
    // With two samples in the minute the earlier one gives the rate.
    const QString statement = QStringLiteral("SELECT %1/60.0 FROM main.stats WHERE posted_time >= ?  AND "
                                             "posted_time  <= ? ORDER BY posted_time limit 1")
                                  .arg(column_of(type));
    const qint64 now = tarvex::Clock::nowSecs();
    return read_one<double>(*db, statement,
                            QStringLiteral("Error while get messages per sec for query: %1 : ").arg(statement), {},
                            now - minute, now);
}

int SqliteStatRepositoryDirect::GetMessages(MsgType type, MsgPeriod period)
{
    const QString statement =
        QStringLiteral("SELECT sum(%1) FROM main.stats WHERE posted_time >= ?  AND posted_time  <= ?")
            .arg(column_of(type));
    const qint64 now = tarvex::Clock::nowSecs();
    // last_hour sums the past 3600 seconds; other period values take the past 86400.
    const qint64 span = period == last_hour ? hour : day;
    return read_one<int>(
        *db, statement,
        QStringLiteral("Error while get %1.messages per sec for query: %2 : ").arg(schema, statement), {},
        now - span, now);
}

int SqliteStatRepositoryDirect::GetCountBsOnline()
{
    const QString statement = QStringLiteral("SELECT count (*) FROM main.stations WHERE  online_status=1");
    const QString error = QStringLiteral("Error while get quantity of online BS");
    // read_one does not fit here: it binds a time window as the last two parameters, and this
    // statement has none.
    database::query q = db->prepare(statement);
    std::list<std::tuple<std::optional<int>>> rows;
    if (!q || !database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(error);
    return rows.empty() ? 0 : std::get<0>(rows.front()).value_or(0);
}

int SqliteStatRepositoryDirect::getLastMinuteMessages(const std::vector<EntryType>& kinds, qint64 now)
{
    const QString statement = QStringLiteral("SELECT count (*) FROM %1.messages WHERE type IN (%2) AND "
                                             "time_detected >= ?  AND time_detected  <= ?")
                                  .arg(schema, vec_to_bind(kinds));
    // The numbers become read_one's leading values, so they are bound ahead of the window and must
    // match the placeholders inside IN one for one.
    std::vector<int> numbers;
    for (EntryType k : kinds)
        numbers.push_back(static_cast<int>(k));
    return read_one<int>(*db, statement, QStringLiteral("Error while get messages last minute"), numbers,
                         now - minute, now);
}

int SqliteStatRepositoryDirect::getLastMinuteDlAppMessages(qint64 now)
{
    return read_one<int>(*db,
                         QStringLiteral("SELECT count (*) FROM %1.downlinks WHERE  posted_time >= ?  AND "
                                        "posted_time<= ? AND status in(1,2,3,4,5)")
                             .arg(schema),
                         QStringLiteral("Error while get messages per sec"), {}, now - minute, now);
}

// Status 4 is among the five that getLastMinuteDlAppMessages counts, so with the same now a
// delivered downlink adds to both columns.
int SqliteStatRepositoryDirect::getLastMinuteDeliveredDlAppMessages(qint64 now)
{
    return read_one<int>(*db,
                         QStringLiteral("SELECT count (*) FROM %1.downlinks WHERE  posted_time >= ?  AND "
                                        "posted_time<= ? AND status=4")
                             .arg(schema),
                         QStringLiteral("Error while get messages per sec"), {}, now - minute, now);
}

void SqliteStatRepositoryDirect::SetLastMinuteSample()
{
    // The sample's moment is taken before any count, and every window ends at it.
    const qint64 now = tarvex::Clock::nowSecs();
    // Rows of both types go into one total: one UL_Uniq row and two UL_Copy rows add 3 to msg.
    const int uplinks = getLastMinuteMessages({EntryType::UL_Uniq, EntryType::UL_Copy}, now);
    const int applications = getLastMinuteMessages({EntryType::ULAPP}, now);
    const int downlinks = getLastMinuteMessages({EntryType::DL}, now);
    const int posted = getLastMinuteDlAppMessages(now);
    const int delivered = getLastMinuteDeliveredDlAppMessages(now);

    const QString statement = QStringLiteral("INSERT INTO main.stats (posted_time,msg,ap_msg,dl_msg,ap_dl_msg,"
                                             "delivered_ap_dl_msg) VALUES (?,?,?,?,?,?) ");
    database::query q = db->prepare(statement);
    // Values are bound by position, so their order must follow the column list above; a swap would
    // still store, but column_of would then read the wrong count.
    bool ok = q
        && bind_struct<qint64, int, int, int, int, int>::f(q.get(), 1, now, uplinks, applications, downlinks, posted,
                                                           delivered);
    if (ok) {
        const int rc = db->step(q.get());
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    if (!ok)
        throw db->failure(statement);
}

void SqliteStatRepositoryDirect::DeleteMessages(double days)
{
    // Deletes samples, not messages, and a sample at exactly the bound goes too.
    const std::optional<qint64> bound = repository_support::retention_bound(days);
    if (!bound)
        return; // a negative age names no moment: nothing is old enough
    const QString statement = QStringLiteral("DELETE FROM main.stats WHERE posted_time <= %1").arg(*bound);
    database::query q = db->prepare(statement);
    if (!q || db->step(q.get()) != SQLITE_DONE)
        throw db->failure(statement);
}
