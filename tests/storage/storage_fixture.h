#pragma once
// A temporary directory with a settings file, the real storage plugin loaded through the
// settings object, an independent SQLite connection to look at (and break) the database,
// and the main log's lines.
#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <memory>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bs_model.h"
#include "dlapp_model.h"
#include "environment.h"
#include "idatabase.h"
#include "ultr.h"
#include "vantri_dev_model.h"

// An independent connection to the database file.
class RawSql {
public:
    explicit RawSql(const QString& file);
    ~RawSql();
    RawSql(const RawSql&) = delete;
    RawSql& operator=(const RawSql&) = delete;

    // Runs a script; fails the test on error.
    void exec(const QString& sql);
    // Every row, columns joined by "|".
    QStringList rows(const QString& sql);
    QString one(const QString& sql);
    int count(const QString& table) { return one("SELECT count(*) FROM " + table).toInt(); }

private:
    sqlite3* db_ = nullptr;
};

class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the settings file (DBMAN keys from `dbman`, plus the plugin and database
    // paths), installs the settings object and opens a storage instance through the plugin.
    void start(const QVariantMap& dbman = {}, int instances = 1, int instance = 0, const QVariantMap& sqlite = {});

    QString path(const QString& name) const { return dir.filePath(name); }
    QString ini() const { return path("tarvex.ini"); }
    // Lines of the main log written since the last call.
    QStringList newLogLines();
    static bool contains(const QStringList& lines, const QString& part);
    static int countOf(const QStringList& lines, const QString& part);

    static ultr message(quint32 modem, qint64 detected_s, EntryType type = EntryType::UL_Uniq,
                        const QByteArray& payload = QByteArray("\x11\x22\x33", 3), quint32 station = 7);
    static bs_model station(quint32 id, qint64 heartbeat_s);
    static vantri_dev_model device(quint32 id);
    static dlapp_model downlink(const QString& tag, quint32 modem, qint64 posted_s,
                                dlapp_model::DLAppStatus status = static_cast<dlapp_model::DLAppStatus>(1));

    QTemporaryDir dir;
    environment* env = nullptr;
    std::shared_ptr<IDatabase> storage;
    std::unique_ptr<RawSql> raw;
    int log_offset = 0;
};
