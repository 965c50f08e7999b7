/*
 * Gives the tests two ways into the same database files: storage instances opened from an INI file
 * written afresh for each open, and a raw SQLite connection. Both read through collect(), which
 * turns rows into text and hands back an error message; its callers turn a message into a test
 * failure, so a failed query shows as a failure and not just as an empty list.
 */
#include "plugin_fixture.h"

#include "database.h"
#include "storage_instance.h"

void PluginFixture::SetUp()
{
    ASSERT_TRUE(dir.isValid());
}

std::shared_ptr<SqliteDatabaseDirect> PluginFixture::open(QVariantMap values)
{
    QSettings ini(path(QStringLiteral("tarvex.ini")), QSettings::IniFormat);
    // Successive opens of a test share the one INI path, so a key set for an earlier open would
    // otherwise carry over into this one.
    ini.clear();
    // Presence decides, not content: a test that passes DATABASE with an empty value keeps that
    // value.
    if (!values.contains(QStringLiteral("DATABASE")))
        values[QStringLiteral("DATABASE")] = path(QStringLiteral("main.db3"));
    if (!values.contains(QStringLiteral("BACKUP_FILE")))
        values[QStringLiteral("BACKUP_FILE")] = path(QStringLiteral("backup.db3"));
    ini.beginGroup(QStringLiteral("SQLITE_CONNECTION"));
    for (auto it = values.begin(); it != values.end(); ++it)
        ini.setValue(it.key(), it.value());
    ini.endGroup();
    // The result is null when the opened instance is not a SqliteDatabaseDirect.
    return std::dynamic_pointer_cast<SqliteDatabaseDirect>(open_storage_instance(ini));
}

static QStringList collect(sqlite3* db, const QString& sql, QString* error)
{
    QStringList out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        QStringList cols;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            if (sqlite3_column_type(st, i) == SQLITE_NULL)
                cols << QStringLiteral("NULL");
            else
                cols << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
        out << cols.join(QLatin1Char('|'));
    }
    // Rows stepped before the error stay in out. The message is read before the finalize, while it
    // still belongs to the failed step.
    if (rc != SQLITE_DONE)
        *error = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return out;
}

RawDb::RawDb(const QString& file)
{
    EXPECT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
}

RawDb::~RawDb()
{
    sqlite3_close(db_);
}

void RawDb::exec(const QString& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (error ? error : "") << " in " << sql.toStdString();
        sqlite3_free(error);
    }
}

QStringList RawDb::rows(const QString& sql)
{
    QString error;
    QStringList out = collect(db_, sql, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString() << " in " << sql.toStdString();
    return out;
}

QString RawDb::one(const QString& sql)
{
    const QStringList r = rows(sql);
    // No row gives a null QString, while a NULL column gives the text "NULL", so the two can be
    // told apart.
    return r.isEmpty() ? QString() : r.first();
}

QStringList rows_on(SqliteDatabaseDirect& storage, const QString& sql)
{
    QString error;
    QStringList out = collect(storage.connection()->handle, sql, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString() << " in " << sql.toStdString();
    return out;
}

ultr_model sample_message(quint32 modem, qint64 detected, EntryType type, const QByteArray& payload, quint32 station)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = station;
    m.iterator = 3;
    m.payload = payload;
    m.time_detected = QDateTime::fromSecsSinceEpoch(detected);
    m.time_saved = QDateTime::fromSecsSinceEpoch(detected + 1);
    m.snr = 12.0f;
    m.rssi = -100.0f;
    m.freq = 868800000;
    m.phy = static_cast<vantri_phy_channel_t>(21);
    m.type = type;
    return m;
}
