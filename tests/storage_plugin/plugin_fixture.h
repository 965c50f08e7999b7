#pragma once
// A temporary directory with an INI file, storage instances opened from it through the
// plugin's own opening path, and an independent SQLite connection to look at the files.
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <memory>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "client_model.h"
#include "ultr_model.h"
#include "sqlite_database_direct.h"

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override;

    QString path(const QString& name) const { return dir.filePath(name); }
    // Opens a storage instance with SQLITE_CONNECTION set to `values` (DATABASE defaults to
    // main.db3 and BACKUP_FILE to backup.db3 in the temporary directory).
    std::shared_ptr<SqliteDatabaseDirect> open(QVariantMap values = {});

    static QList<client_model> admin() { return {client_model{QStringLiteral("admin"), 1, client_model::admin}}; }
    static QList<client_model> user(int id) { return {client_model{QStringLiteral("key"), id, client_model::user}}; }

    QTemporaryDir dir;
};

// An independent connection to a database file (no plugin function registered).
class RawDb {
public:
    explicit RawDb(const QString& file);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs a script; fails the test on error.
    void exec(const QString& sql);
    // Every row, columns joined by "|" (NULL as "NULL").
    QStringList rows(const QString& sql);
    QString one(const QString& sql);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Rows of a query run on a storage instance's own connection.
QStringList rows_on(SqliteDatabaseDirect& storage, const QString& sql);

// A message with fixed radio values (station, iterator, signal, phy), saved a second after
// its detection; tests vary only what they look at.
ultr_model sample_message(quint32 modem, qint64 detected, EntryType type, const QByteArray& payload, quint32 station = 7);
