#pragma once
// A writer of a database file in WAL mode that leaves its files as a writer killed at that
// moment would: closed without a checkpoint, so the file, its `-wal` and its index (`-shm`)
// stay as they stand. Its log, copied while it writes, is the log of that file at that moment
// (what a copy put back with its log brings, or a log of another database).
#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace testenv {

class WalWriter {
public:
    // Puts `file` (new or existing) in WAL mode, with pages of `page_size` bytes when it is new
    // and `page_size` is set.
    explicit WalWriter(const QString& file, int page_size = 0) : file_(file)
    {
        EXPECT_EQ(sqlite3_open(file.toUtf8().constData(), &db_), SQLITE_OK);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        if (page_size > 0)
            exec(QStringLiteral("PRAGMA page_size=%1").arg(page_size));
        exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    }
    ~WalWriter() { leave(); }
    WalWriter(const WalWriter&) = delete;
    WalWriter& operator=(const WalWriter&) = delete;

    void exec(const QString& sql)
    {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << " in " << sql.toStdString();
        sqlite3_free(error);
    }
    // The log's bytes as they stand.
    QByteArray log() const
    {
        QFile f(file_ + QStringLiteral("-wal"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Closes, leaving the file, its log and its index as they stand.
    void leave()
    {
        if (db_) {
            EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
        }
        db_ = nullptr;
    }

private:
    QString file_;
    sqlite3* db_ = nullptr;
};

} // namespace testenv
