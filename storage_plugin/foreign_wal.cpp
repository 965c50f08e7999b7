/*
 * Judges in two stages whether the write-ahead log beside a file may be used, and throws when it
 * may not. The first stage compares raw headers while the engine has not yet opened the file; the
 * second asks the open connection what the file looks like through the log. Both return quietly
 * when there is no log to judge. openFiles runs the second before it switches the journal mode,
 * since the switch merges the log.
 */
#include "foreign_wal.h"

#include <QFileInfo>
#include <sqlite3.h>

#include "database.h"
#include "exceptions.h"
#include "wal_headers.h"

namespace {

bool nonEmpty(const QString& file)
{
    const QFileInfo info(file);
    return info.exists() && info.size() > 0;
}

db_create_error notItsLog(const QString& file, const QString& wal, const QString& reason)
{
    // The three-argument arg() fills all places in one pass, so a path that itself contains %1 or
    // %2 is not substituted again.
    return db_create_error(
        QStringLiteral("%1 is in WAL mode, yet %2 beside it is not its log: %3. Converting the file to the rollback "
                       "journal would write that log into it for good (the file's rows would be lost). Neither file "
                       "is used. Stop every program that uses them, check which log belongs to the file, then move "
                       "%2 aside (keep it until the rows are checked)")
            .arg(file, wal, reason)
            .toStdString());
}

} // namespace

void refuseForeignWalHeaders(const QString& file)
{
    const QString wal = file + QStringLiteral("-wal");
    if (!nonEmpty(wal))
        return;
    const DatabaseHeader own = databaseHeaderOf(file, sqlite3_vfs_find(nullptr));
    if (own.state != DatabaseHeader::State::wal)
        return;
    // A log whose own header is not whole holds nothing the engine would apply.
    const WalHeader log = walHeaderOf(wal);
    if (!log.valid)
        return;
    if (log.page_size != own.page_size)
        throw notItsLog(file, wal,
                        QStringLiteral("its pages are of %1 bytes, the file's of %2").arg(log.page_size).arg(own.page_size));
    const QString index = file + QStringLiteral("-shm");
    const QByteArray indexed = indexedSaltsOf(index);
    // With no salts to compare, the log passes here and is left to the content check.
    if (!indexed.isEmpty() && indexed != log.salts)
        throw notItsLog(file, wal,
                        QStringLiteral("its salts are not those of the log that %1 beside them last held (another "
                                       "log, or one of an earlier state of the file)")
                            .arg(index));
}

void refuseForeignWalContent(database& db, const QString& schema, const QString& file, const QString& table)
{
    const QString wal = file + QStringLiteral("-wal");
    if (!nonEmpty(wal))
        return;
    database::query q =
        db.prepare(QStringLiteral("SELECT count(*) FROM %1.sqlite_master WHERE type='table' AND name=?").arg(schema));
    std::list<std::tuple<std::optional<int>>> rows;
    if (!q || !bind_value(q.get(), 1, table) || !database::get_rows_typed(q.get(), rows, &db))
        throw notItsLog(file, wal, QStringLiteral("the file cannot be read through it (%1)").arg(db.errmsg()));
    // count(*) yields a row even when nothing matches, so the zero has to be tested too.
    if (rows.empty() || std::get<0>(rows.front()).value_or(0) == 0)
        throw notItsLog(file, wal, QStringLiteral("read through it, the file holds no %1 table").arg(table));
}
