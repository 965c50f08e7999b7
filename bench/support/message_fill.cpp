/*
 * Fills the messages table with generated rows quickly, and manages where the resulting files are
 * kept and copied. The fill saves the definitions of the table's indexes, then drops them, inserts
 * all rows with one statement and creates the indexes again, all in a single transaction.
 */
#include "message_fill.h"

#include <QDir>
#include <QFile>
#include <QStringList>

namespace benchfill {

namespace {

bool run(sqlite3* db, const QString& sql, QString* error)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = QString::fromUtf8(message ? message : "unknown") + QStringLiteral(" in: ") + sql;
    sqlite3_free(message);
    return false;
}

// Names and definitions are collected in the same order. Indexes without SQL text are those SQLite
// makes itself for UNIQUE or PRIMARY KEY constraints; they cannot be dropped, so they are left
// out.
QStringList messageIndexes(sqlite3* db, QStringList* names)
{
    QStringList sql;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT name, sql FROM main.sqlite_master WHERE type='index' AND tbl_name='messages' "
                       "AND sql IS NOT NULL",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        *names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sql << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    return sql;
}

} // namespace

bool fillMessages(sqlite3* db, qint64 count, qint64 first_second, QString* error)
{
    if (count <= 0)
        return true;
    QStringList names;
    const QStringList indexes = messageIndexes(db, &names);
    // Built by concatenation: "%012d" must not meet QString::arg.
    const QString fill =
        "INSERT INTO main.messages (modem_id, station_id, time_detected, time_saved, iterator, payload, snr, rssi, "
        "freq, phy, type, comment) WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM c WHERE n < "
        + QString::number(count - 1) + ") SELECT n % 100000, 7, " + QString::number(first_second) + " + n / 10, "
        + QString::number(first_second)
        + " + n / 10, n & 31, CAST(printf('%012d', n) AS BLOB), 10, -110, 868800000, 21, 1, '' FROM c";
    // A negative cache size is in KiB, so this allows roughly 1 GB of pages. A failure from here
    // on returns with the transaction open; nothing is committed, and closing the connection rolls
    // it back.
    if (!run(db, QStringLiteral("PRAGMA cache_size = -1000000; BEGIN"), error))
        return false;
    for (const QString& name : names)
        if (!run(db, QStringLiteral("DROP INDEX main.\"%1\"").arg(name), error))
            return false;
    // The counter runs from 0 to count - 1, giving exactly count rows. With first_second
    // 1700000000, row 100007 gets modem 7, time 1700010000, iterator 7 and payload 000000100007.
    if (!run(db, fill, error))
        return false;
    // Building an index over finished rows sorts them once, which is much cheaper than updating it
    // at each insert.
    for (const QString& sql : indexes)
        if (!run(db, sql, error))
            return false;
    // Commits before putting the cache back to 2,000 KiB, SQLite's usual default, so the large
    // cache serves the index builds too.
    return run(db, QStringLiteral("COMMIT; PRAGMA cache_size = -2000"), error);
}

QString fixtureDir()
{
    const QString dir = qEnvironmentVariableIsSet("TARVEX_BENCH_FIXTURE_DIR")
        ? qEnvironmentVariable("TARVEX_BENCH_FIXTURE_DIR")
        : QDir::tempPath() + QStringLiteral("/tarvex-bench-fixtures");
    QDir().mkpath(dir);
    return dir;
}

bool copyFile(const QString& from, const QString& to)
{
    // QFile::copy refuses to overwrite, so the target goes first. A target that does not exist is
    // no error here.
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace benchfill
