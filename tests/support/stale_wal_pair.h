#pragma once
// A database file in rollback journal mode with a stale `-wal` beside it, made the way a copy
// put back would leave it: rows 1 and 2 of table `notes` written in WAL mode and the `-wal`
// copied aside while it holds them; row 1 deleted and row 3 written; the log checkpointed and
// the file converted to the rollback journal; the old `-wal` put back. The file holds rows 2
// and 3; applying the `-wal` would bring row 1 back and lose row 3. Works on a new file or on
// an existing database (the table is added to it).
#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace testenv {

inline void runOn(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

inline void makeStaleWalPair(const QString& file)
{
    const QString wal = file + QStringLiteral("-wal");
    const QString aside = file + QStringLiteral("-wal.aside");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &writer), SQLITE_OK);
    runOn(writer, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY); "
                  "INSERT INTO notes VALUES (1), (2)");
    // While the writer is open the log keeps its frames.
    ASSERT_TRUE(QFile::copy(wal, aside));
    runOn(writer, "DELETE FROM notes WHERE id = 1; INSERT INTO notes VALUES (3)");
    ASSERT_EQ(sqlite3_close(writer), SQLITE_OK); // the last connection checkpoints and removes the log
    ASSERT_FALSE(QFile::exists(wal));
    sqlite3* converter = nullptr;
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &converter), SQLITE_OK);
    runOn(converter, "PRAGMA journal_mode=DELETE");
    ASSERT_EQ(sqlite3_close(converter), SQLITE_OK);
    ASSERT_TRUE(QFile::rename(aside, wal));
}

} // namespace testenv
