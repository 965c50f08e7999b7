/*
 * Keeps a yes/no flag in one named row of main.server_state. The setter stores 1 or 0 and the
 * getter reads it back through the same key constant, with a third answer for a flag that has no
 * value yet.
 */
#include "sqlite_server_state_repository.h"

#include <list>
#include <tuple>

#include "database.h"
#include "exceptions.h"

namespace {

const QString kTimeSyncLocked = QStringLiteral("time_sync_locked");

} // namespace

SqliteServerStateRepository::SqliteServerStateRepository(std::shared_ptr<database> connection)
    : db(std::move(connection))
{
}

std::optional<bool> SqliteServerStateRepository::TimeSyncLocked()
{
    const QString statement = QStringLiteral("SELECT value FROM main.server_state WHERE name=?");
    database::query q = db->prepare(statement);
    std::list<std::tuple<std::optional<qint64>>> rows;
    if (!q || !bind_value(q.get(), 1, kTimeSyncLocked) || !database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(statement);
    // A missing row and a NULL value both give nullopt, which callers must tell apart from a
    // stored 0.
    if (rows.empty() || !std::get<0>(rows.front()))
        return std::nullopt;
    return *std::get<0>(rows.front()) != 0;
}

void SqliteServerStateRepository::SetTimeSyncLocked(bool locked)
{
    // OR REPLACE overwrites the earlier row only through a unique key on name.
    const QString statement = QStringLiteral("INSERT OR REPLACE INTO main.server_state (name, value) VALUES (?, ?)");
    database::query q = db->prepare(statement);
    if (!q || !bind_value(q.get(), 1, kTimeSyncLocked) || !bind_value(q.get(), 2, qint64(locked ? 1 : 0)))
        throw db->failure(statement);
    const int rc = db->step(q.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw db->failure(statement);
}
