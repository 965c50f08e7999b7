// Schema creation, migration of an older file, the attached message database and the
// factory's opening path, all on real files.
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

#include "database.h"
#include "exceptions.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"
#include "storage_instance.h"

namespace {

QStringList names(RawDb& db, const QString& sql)
{
    return db.rows(sql);
}

QStringList column_names(RawDb& db, const QString& table)
{
    QStringList out;
    for (const QString& row : db.rows(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        out << row.section(QLatin1Char('|'), 1, 1);
    return out;
}

// Only the modem and the time vary, so messages meant to be distinct rows are given different
// values of these; the tests here step both by one.
ultr_model message(quint32 modem, qint64 detected)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = 7;
    m.payload = QByteArray("\x01\x02", 2);
    m.time_detected = QDateTime::fromSecsSinceEpoch(detected);
    m.time_saved = m.time_detected;
    m.type = EntryType::UL_Uniq;
    return m;
}

// The ten tables of the data, the commit marker and the server's own state.
const QStringList all_tables = {"client_devices", "client_stations", "clients",       "commit_marker", "downlinks",
                                "messages",       "radiomodems",     "server_state",    "station_history",
                                "station_stats",  "stations",        "stats"};

// Sorted by name, because the tests compare it element by element with a query ordered by name: a
// new index goes in at its sorted place. SQLite's automatic indexes have names starting with
// "sqlite_", which the queries leave out.
const QStringList all_indexes = {
    "apikey_idx",          "client_devices_client_id_idx",
    "client_devices_modem_id_idx", "dl_messages_idx",
    "dl_status_idx",       "dl_status_modem_posted_time_idx",
    "dl_status_posted_time_idx", "dl_status_station_posted_time_idx",
    "dl_tag_id_idx",       "ptime_dl_msg_idx",
    "ptime_msg_idx",       "station_history_idx",
    "station_history_time_idx", "station_stats_idx",
    "station_stats_time_idx", "time1_idx",
    "time2_idx",           "time3_idx",
    "time4_idx",           "time5_idx",
    "unique_mes_idx"};

} // namespace

using Schema = PluginFixture;

// Opens a storage on a file that does not exist yet, then reads the schema back through a separate
// raw connection, so what is checked is what reached the file and not what the storage believes.
TEST_F(Schema, NewFileGetsEveryTableIndexAndMigratedColumn)
{
    ASSERT_NO_THROW(open());
    RawDb raw(path("main.db3"));
    EXPECT_EQ(names(raw, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              all_tables);
    EXPECT_EQ(names(raw, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              all_indexes);

    // Both the count and the tail are pinned: of 27 columns, mid(25) gives the last two. A column
    // added to the schema changes the count here and perhaps the tail, and the same goes for
    // radiomodems below.
    const QStringList stations = column_names(raw, "stations");
    ASSERT_EQ(stations.size(), 27);
    EXPECT_EQ(stations.mid(25), (QStringList{"fpga_temperature", "mode"}));
    // "notnull" is quoted because NOTNULL is also an operator in SQLite. The parts are joined with
    // ||, which gives NULL as soon as one part is NULL, so this form suits only a column that has
    // a default.
    EXPECT_EQ(raw.one("SELECT type || '|' || \"notnull\" || '|' || dflt_value FROM pragma_table_info('stations') "
                      "WHERE name='fpga_temperature'"),
              "INTEGER|1|-1000");
    const QStringList modems = column_names(raw, "radiomodems");
    ASSERT_EQ(modems.size(), 27);
    EXPECT_EQ(modems.mid(25), (QStringList{"crypto_iter_ul", "crypto_iter_dl"}));
    // The schema script's own declaration stays where it declared the column.
    EXPECT_EQ(raw.one("SELECT type || '|' || \"notnull\" FROM pragma_table_info('radiomodems') WHERE name='latitude'"),
              "REAL|0");
    // The whole list is compared in order, so moving a column fails here as well as adding or
    // dropping one.
    EXPECT_EQ(column_names(raw, "downlinks"),
              (QStringList{"tag_id", "modem_id", "station_id", "payload", "flags", "status", "posted_time",
                           "placeholder", "noise", "snr"}));
}

// Opening a file that already has the schema must leave it alone. The sql column holds the text of
// each CREATE statement, so even a table rebuilt with the same columns but another declaration
// would show.
TEST_F(Schema, SecondCreationChangesNothing)
{
    open();
    RawDb raw(path("main.db3"));
    const QStringList before = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    ASSERT_NO_THROW(open());
    EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
}

TEST_F(Schema, OldFileIsMigratedToTheSameColumns)
{
    // A file as an older server wrote it: stations and radiomodems without the later
    // columns, station_stats without dl_busyness, and some tables missing altogether.
    {
        // The block closes this connection before the storage opens the file. Each table gets one
        // row, so that the values old rows show after the migration can be checked too.
        RawDb old(path("main.db3"));
        old.exec(R"(
CREATE TABLE stations ('bs_id' INTEGER PRIMARY KEY NOT NULL UNIQUE, 'online_status' INTEGER NOT NULL DEFAULT (0),
  'dl_status' INTEGER NOT NULL DEFAULT (2), 'status_duration' INTEGER NOT NULL DEFAULT (0),
  'noise' INTEGER NOT NULL DEFAULT (-150), 'temperature' INTEGER NOT NULL DEFAULT (20),
  'dl_busyness' INTEGER NOT NULL DEFAULT (0), 'dl_aver_busyness' INTEGER NOT NULL DEFAULT (0),
  'bs_state' INTEGER NOT NULL DEFAULT (0), 'rev_list' TEXT NOT NULL DEFAULT '', 'ul_bitrates' TEXT NOT NULL DEFAULT '',
  'dl_bitrates' TEXT NOT NULL DEFAULT '', 'ul_base_freqs' TEXT NOT NULL DEFAULT '',
  'dl_base_freqs' TEXT NOT NULL DEFAULT '', 'last_hb_time' INTEGER NOT NULL DEFAULT (0),
  'bs_type' TEXT NOT NULL DEFAULT '', 'timezone_offset' INTEGER NOT NULL DEFAULT (10800),
  'timezone' TEXT NOT NULL DEFAULT 'Europe/Moscow');
CREATE TABLE radiomodems ('id' INTEGER, 'batch_id' INTEGER, 'vantri_ver' INTEGER NOT NULL DEFAULT 0, 'hw_type' TEXT,
  'protocol' TEXT, 'dl_strength' INTEGER NOT NULL DEFAULT 26, 'ul_messages_per_ack' INTEGER NOT NULL DEFAULT 1,
  'dl_messages_per_ack' INTEGER NOT NULL DEFAULT 1, 'ul_base_freq' INTEGER NOT NULL DEFAULT 868775000,
  'dl_base_freq' INTEGER DEFAULT 446000000, 'dl_mode' INTEGER NOT NULL DEFAULT 0,
  'dl_phy' TEXT NOT NULL DEFAULT 'DL_PSK_200', 'dl_num_of_retries' INTEGER NOT NULL DEFAULT 3,
  'key' TEXT NOT NULL DEFAULT '', 'bs_data' TEXT, 'ul_bitrates' TEXT, 'dl_bitrates' TEXT, PRIMARY KEY('id'));
CREATE TABLE station_stats ('bs_id' INTEGER KEY NOT NULL DEFAULT(0), 'ts' INTEGER NOT NULL DEFAULT (0),
  'period' INTEGER, 'ul_total' INTEGER, 'ul_modems_total' INTEGER, 'ul_aver_rssi' INTEGER, 'aver_noise' INTEGER,
  'dl_total' INTEGER, 'dl_modems_total' INTEGER, 'dl_aver_power' INTEGER);
INSERT INTO stations (bs_id, noise) VALUES (17, -120);
INSERT INTO radiomodems (id, hw_type) VALUES (100, 'OLD');
INSERT INTO station_stats (bs_id, ts, period) VALUES (17, 1000, 60);
)");
    }
    ASSERT_NO_THROW(open());

    // Declared outside the block below, so the directory is removed only after the storage and the
    // raw connection on fresh.db3 have closed.
    QTemporaryDir fresh_dir;
    RawDb migrated(path("main.db3"));
    {
        // The same tables, each with the same set of columns as a new file.
        auto fresh_storage = open({{"DATABASE", fresh_dir.filePath("fresh.db3")}});
        RawDb fresh(fresh_dir.filePath("fresh.db3"));
        for (const QString& table : all_tables) {
            // Compared as sets, since ALTER TABLE ADD COLUMN puts a column at the end: a migrated
            // table may hold the same columns as a new one in another order.
            QStringList a = column_names(migrated, table), b = column_names(fresh, table);
            EXPECT_EQ(QSet<QString>(a.begin(), a.end()), QSet<QString>(b.begin(), b.end())) << table.toStdString();
        }
        EXPECT_EQ(names(migrated, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' "
                                  "ORDER BY name"),
                  all_indexes);
    }
    // Old rows read the migration's defaults.
    EXPECT_EQ(migrated.one("SELECT noise, fpga_temperature, ul_foreign_access, mode FROM stations"),
              "-120|-1000|1|NULL");
    // hw_type is the value the old row was stored with; the other three columns were missing from
    // the old table. "0.0" rather than "0" shows that latitude is read as a real number.
    EXPECT_EQ(migrated.one("SELECT hw_type, latitude, crypto_iter_ul, ul_phy FROM radiomodems"),
              "OLD|0.0|0|UL_DBPSK_50_PROT_D");
    EXPECT_EQ(migrated.one("SELECT dl_busyness FROM station_stats"), "0.0");
    // A column added by migration carries the migration's declaration.
    EXPECT_EQ(migrated.one("SELECT type || '|' || \"notnull\" FROM pragma_table_info('radiomodems') "
                           "WHERE name='latitude'"),
              "REAL|1");
}

// The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
// owner alone. SQLite's usual creation mode under a umask of 022 would give 0644 and fail here.
// The attached file is checked as well as the main one.
TEST_F(Schema, FilesAreCreatedForTheOwnerOnly)
{
    open({{"PATH_TO_RAM_DB", path("messages.db3")}});
    for (const char* name : {"main.db3", "messages.db3"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path(name).toUtf8().constData(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(Schema, MessageDatabaseFileHoldsTheMessageTables)
{
    // A quote in the path is bound, not pasted into the ATTACH statement.
    const QString ram = path("it's messages.db3");
    // With a message file set, the storage names the attached database messages_db, and
    // AddMessages has to write there although the main file has a messages table too.
    auto storage = open({{"PATH_TO_RAM_DB", ram}});
    EXPECT_EQ(storage->messagesSchema(), "messages_db");
    storage->CreateUltrRepository(admin())->AddMessages({message(5, 1000)});
    // The storage is closed first, so the raw connections below read files that nobody is writing.
    storage.reset();

    RawDb main_file(path("main.db3"));
    RawDb ram_file(ram);
    // Both files have a messages table, so the two counts tell where the row went: none in the
    // main file, one in the attached file. The latter holds 11 tables, one fewer than the 12 of
    // all_tables.
    EXPECT_EQ(main_file.one("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(ram_file.one("SELECT count(*) FROM messages"), "1");
    EXPECT_EQ(ram_file.one("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), "11");
}

TEST_F(Schema, ExistingMessageDatabaseIsLeftAsItIs)
{
    const QString ram = path("ram.db3");
    {
        // A messages table with just two columns stands for a file made by someone else. After the
        // opening it must still have exactly those two: the attached file is neither migrated nor
        // filled up with the other tables.
        RawDb existing(ram);
        existing.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, modem_id INTEGER)");
    }
    ASSERT_NO_THROW(open({{"PATH_TO_RAM_DB", ram}}));
    RawDb check(ram);
    // Only the commit marker is added: a commit that fails is looked up in every file it wrote.
    EXPECT_EQ(check.rows("SELECT name FROM sqlite_master ORDER BY name"), (QStringList{"commit_marker", "messages"}));
    EXPECT_EQ(check.rows("SELECT name FROM pragma_table_info('messages')"), (QStringList{"id", "modem_id"}));
}

TEST_F(Schema, SharedMemoryMessagesAreCopiedOnceAndNotWrittenBack)
{
    {
        // Puts two messages into the main file and closes it, so that the in-memory opening below
        // has something to copy.
        auto plain = open();
        plain->CreateUltrRepository(admin())->AddMessages({message(1, 1000), message(2, 1001)});
    }
    // The flag wins over the path: messages go to memory, and the file named here must not appear.
    const QVariantMap memory{{"DB_IN_MEMORY_FLAG", true}, {"PATH_TO_RAM_DB", path("unused.db3")}};
    auto first = open(memory);
    EXPECT_EQ(rows_on(*first, "SELECT count(*) FROM messages_db.messages"), QStringList{"2"});
    EXPECT_FALSE(QFileInfo::exists(path("unused.db3")));

    // The first storage stays open, so the second joins a message database that already holds the
    // two rows. Still finding 2 shows that the main file's rows were not copied in again.
    auto second = open(memory);
    EXPECT_EQ(rows_on(*second, "SELECT count(*) FROM messages_db.messages"), QStringList{"2"}) << "copied once";

    // A message added through the first storage is seen by the second, 3 rows in all, which proves
    // that they share one database. The main file's own table stays at 2, as nothing is written
    // back.
    first->CreateUltrRepository(admin())->AddMessages({message(3, 1002)});
    EXPECT_EQ(rows_on(*second, "SELECT count(*) FROM messages_db.messages"), QStringList{"3"});
    EXPECT_EQ(rows_on(*second, "SELECT count(*) FROM main.messages"), QStringList{"2"});
}

TEST_F(Schema, DefaultsAndUriNamesResolveInTheWorkingDirectory)
{
    // The working directory belongs to the whole process, so it is put back before the final
    // checks, which look for the files by full path.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    {
        // Settings without a single key: the database then gets its default name, dravik.db3,
        // relative to the working directory.
        QSettings empty(path("empty.ini"), QSettings::IniFormat);
        ASSERT_NO_THROW(open_storage_instance(empty));
    }
    {
        QSettings uri(path("uri.ini"), QSettings::IniFormat);
        // An SQLite URI: mode=rwc creates the file when it is missing, and the part after the
        // question mark is an option, so the file is called store.db3.
        uri.setValue("SQLITE_CONNECTION/DATABASE", "file:store.db3?mode=rwc");
        ASSERT_NO_THROW(open_storage_instance(uri));
    }
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFileInfo::exists(path("dravik.db3")));
    EXPECT_TRUE(QFileInfo::exists(path("store.db3")));
}

TEST_F(Schema, UnopenableFileIsACreateError)
{
    // SQLite creates a missing file but not missing directories, so the open fails. The text is
    // compared exactly, so SQLite's own message must reach the caller unchanged; an exception of
    // another type is not caught and fails the test.
    try {
        open({{"DATABASE", path("missing/dir/main.db3")}});
        FAIL() << "no exception";
    } catch (const db_create_error& e) {
        EXPECT_STREQ(e.what(), "unable to open database file");
    }
}

TEST_F(Schema, DeletingAClientDeviceOrStationRemovesItsLinks)
{
    auto storage = open();
    // The statements run on the storage's own connection, because SQLite sets foreign key
    // enforcement per connection: a raw one might not behave the same.
    const auto& db = storage->connection();
    // Clients 5 and 6 are both linked to device 100 and station 7. The linked rows go in before
    // the links, since a link to an unknown device is refused, as the last check shows.
    for (const char* sql : {"INSERT INTO clients (id, apikey, role) VALUES (5, 'k5', 1)",
                            "INSERT INTO clients (id, apikey, role) VALUES (6, 'k6', 1)",
                            "INSERT INTO radiomodems (id) VALUES (100)", "INSERT INTO stations (bs_id) VALUES (7)",
                            "INSERT INTO client_devices VALUES (5, 100)", "INSERT INTO client_devices VALUES (6, 100)",
                            "INSERT INTO client_stations VALUES (5, 7)", "INSERT INTO client_stations VALUES (6, 7)"})
        ASSERT_TRUE(db->exec(sql)) << sql;
    // Only the links of client 5 may go. UNION ALL keeps duplicates, so the two 6s are one
    // remaining link from each table; a plain UNION would merge them and hide a lost one.
    ASSERT_TRUE(db->exec("DELETE FROM clients WHERE id=5"));
    EXPECT_EQ(rows_on(*storage, "SELECT client_id FROM client_devices UNION ALL SELECT client_id FROM client_stations"),
              (QStringList{"6", "6"}));
    // Client 6 still exists, so its last two links can only vanish through the deletion of the
    // device and the station.
    ASSERT_TRUE(db->exec("DELETE FROM radiomodems WHERE id=100"));
    ASSERT_TRUE(db->exec("DELETE FROM stations WHERE bs_id=7"));
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM client_devices"), QStringList{"0"});
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM client_stations"), QStringList{"0"});
    EXPECT_FALSE(db->exec("INSERT INTO client_devices VALUES (6, 999)")) << "a link to an unknown device";
}
