#pragma once
// One number read from a benchmark's SQLite file (a count or a row id), with at most one
// bound integer; -1 when the query fails, so a broken read never passes for an empty table.
#include <QtGlobal>
#include <sqlite3.h>

inline qint64 sqliteScalar(sqlite3* db, const char* sql, qint64 bound = 0)
{
    sqlite3_stmt* st = nullptr;
    qint64 v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        if (sqlite3_bind_parameter_count(st) > 0)
            sqlite3_bind_int64(st, 1, bound);
        if (sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
}
