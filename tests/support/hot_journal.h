#pragma once
// A rollback journal left hot, as a writer that dies in the middle of a transaction leaves it.
// The transaction writes more pages than the writer's cache holds, so SQLite syncs the journal
// (record count and all) and spills pages into the file before any commit; the journal and the
// file are copied at that moment. The transaction is then rolled back: the file itself stays
// as it was, and the copies are a crash image of it (the journal alone, put beside another
// file, is a journal that is not that file's).
#include <QFile>
#include <QString>
#include <QtEndian>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace testenv {

struct HotJournal {
    QByteArray journal;
    QByteArray file; // the file as the dying writer left it
};

inline QByteArray fileBytes(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeBytes(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Runs `sql` on `file` (new or existing; pages of `page_size` bytes when it is new and
// `page_size` is set) in a transaction that spills, and copies the journal and the file then.
// `sql` should change the first page (a table made, say) when the journal is to hold it.
inline HotJournal hotJournalOf(const QString& file, const QString& sql, int page_size = 0)
{
    HotJournal hot;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    QString script = QStringLiteral("PRAGMA journal_mode=DELETE; PRAGMA cache_size=10; ");
    if (page_size > 0)
        script.prepend(QStringLiteral("PRAGMA page_size=%1; ").arg(page_size));
    script += QStringLiteral("BEGIN; %1; CREATE TABLE IF NOT EXISTS spill_rows (x BLOB); "
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                             "INSERT INTO spill_rows SELECT randomblob(1000) FROM n")
                  .arg(sql);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, script.toUtf8().constData(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    hot.journal = fileBytes(file + QStringLiteral("-journal"));
    hot.file = fileBytes(file);
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    EXPECT_GT(hot.journal.size(), 512) << "no journal was left";
    EXPECT_NE(hot.journal.at(0), 0) << "the journal is not hot";
    return hot;
}

// The journal's header field at `at` (16 the database's pages, 20 the sector size, 24 the page
// size) set to `value`, as another writer would have written it.
inline QByteArray withHeaderField(QByteArray journal, int at, quint32 value)
{
    qToBigEndian(value, reinterpret_cast<uchar*>(journal.data()) + at);
    return journal;
}

} // namespace testenv
