/*
 * Prepares storage for a test and gives it two views that bypass the storage interface: direct SQL
 * and freshly written log text. SetUp comes first, then start, which may run again within one test
 * to reopen storage with other settings. Tests act through storage and check or disturb the same
 * database file through raw. The model builders at the end fill records with fixed values, so
 * tests can state exact expectations.
 */
#include "storage_fixture.h"

#include <QFile>
#include <QSettings>

#include "clock.h"
#include "exceptions.h"
#include "meta_types.h"
#include "test_env.h"

RawSql::RawSql(const QString& file)
{
    // Opened without the create flag, so a missing database file fails the test instead of
    // yielding an empty database. Storage must therefore have made the file first.
    EXPECT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Storage holds its own connection to this file; a statement that meets its lock retries for
    // up to 2 s before it reports busy.
    sqlite3_busy_timeout(db_, 2000);
}

RawSql::~RawSql()
{
    sqlite3_close(db_);
}

void RawSql::exec(const QString& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (error ? error : "") << " in " << sql.toStdString();
        sqlite3_free(error);
    }
}

QStringList RawSql::rows(const QString& sql)
{
    QStringList out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql.toStdString();
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        QStringList cols;
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            cols << (sqlite3_column_type(st, i) == SQLITE_NULL
                         ? QStringLiteral("NULL")
                         : QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
        // A row holding 7 and a null becomes "7|NULL", so a null column stays distinct from empty
        // text.
        out << cols.join('|');
    }
    sqlite3_finalize(st);
    return out;
}

QString RawSql::one(const QString& sql)
{
    const QStringList r = rows(sql);
    // No rows, or a failed query, gives a null string, which count() turns into 0.
    return r.isEmpty() ? QString() : r.first();
}

void StorageFixture::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    tarvex::register_meta_types();
}

void StorageFixture::TearDown()
{
    raw.reset();
    storage.reset();
    // The clock is set through static calls, so a time fixed by one test would otherwise carry
    // over into the next.
    tarvex::Clock::useSystemClock();
}

void StorageFixture::start(const QVariantMap& dbman, int instances, int instance, const QVariantMap& sqlite)
{
    // Instances of an earlier start go before the settings object that loaded their plugin.
    raw.reset();
    storage.reset();
    {
        // The inner scope matters: the destructor of QSettings writes the file out before
        // environment::init is given its path.
        QSettings s(ini(), QSettings::IniFormat);
        s.clear();
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", path("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "DEBUG");
        s.setValue("DBMAN/PLUGIN_PATH", testenv::binaryDir());
        // Applied after the defaults, so a caller's key replaces the one set above.
        for (auto it = dbman.begin(); it != dbman.end(); ++it)
            s.setValue("DBMAN/" + it.key(), it.value());
        s.setValue("SQLITE_CONNECTION/DATABASE", path("main.db3"));
        s.setValue("SQLITE_CONNECTION/BACKUP_FILE", path("backup.db3"));
        for (auto it = sqlite.begin(); it != sqlite.end(); ++it)
            s.setValue("SQLITE_CONNECTION/" + it.key(), it.value());
    }
    env = environment::init(ini(), instances, instance);
    storage = env->create_database();
    ASSERT_TRUE(storage);
    // Follows a DATABASE override, so both connections use the same file.
    raw = std::make_unique<RawSql>(sqlite.value("DATABASE", path("main.db3")).toString());
    // Drops the start-up lines, so the test's next call returns only what came later.
    newLogLines();
}

QStringList StorageFixture::newLogLines()
{
    QFile f(path("main.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    // The offset counts bytes: after 500 were read, a file of 620 yields the last 120.
    const QByteArray fresh = all.mid(log_offset);
    log_offset = all.size();
    QStringList lines;
    for (const QByteArray& line : fresh.split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.trimmed());
    return lines;
}

bool StorageFixture::contains(const QStringList& lines, const QString& part)
{
    return countOf(lines, part) > 0;
}

int StorageFixture::countOf(const QStringList& lines, const QString& part)
{
    int n = 0;
    for (const QString& line : lines)
        if (line.contains(part))
            ++n;
    return n;
}

ultr StorageFixture::message(quint32 modem, qint64 detected_s, EntryType type, const QByteArray& payload,
                             quint32 station)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = station;
    m.iterator = 3;
    m.payload = payload;
    m.time_detected = QDateTime::fromSecsSinceEpoch(detected_s);
    m.time_saved = QDateTime::fromSecsSinceEpoch(detected_s + 1);
    m.snr = 12.0f;
    m.rssi = -100.0f;
    m.freq = 868800000;
    m.type = type;
    return ultr(m);
}

// A negative heartbeat leaves last_hb_time unset, while the statistics entry still gets a fixed
// valid time.
bs_model StorageFixture::station(quint32 id, qint64 heartbeat_s)
{
    bs_model bs;
    bs.bs_id = id;
    bs.online_status = 1;
    if (heartbeat_s >= 0)
        bs.last_hb_time = QDateTime::fromSecsSinceEpoch(heartbeat_s);
    bs_stats st;
    st.ts = QDateTime::fromSecsSinceEpoch(heartbeat_s >= 0 ? heartbeat_s : 1700000000);
    st.bs_id = id;
    st.period = 60;
    st.ul_total = 5;
    bs.stats << st;
    return bs;
}

vantri_dev_model StorageFixture::device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.hw_type = QStringLiteral("METER");
    d.protocol = QStringLiteral("WATER");
    d.vantri_ver = 5;
    // Bytes run 1, 2, 3 and so on, so a shifted or reordered key compares unequal.
    for (int i = 0; i < vantri_dev_model::key_size; ++i)
        d.key[static_cast<size_t>(i)] = static_cast<quint8>(i + 1);
    return d;
}

dlapp_model StorageFixture::downlink(const QString& tag, quint32 modem, qint64 posted_s, dlapp_model::DLAppStatus status)
{
    dlapp_model d;
    d.tag_id = tag;
    d.modem_id = modem;
    d.status = status;
    d.posted_time = QDateTime::fromSecsSinceEpoch(posted_s);
    d.payload = QByteArray("\x01\x02", 2);
    return d;
}
