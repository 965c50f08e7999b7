/*
 * Holds the SQLite statement texts that create the tables and indexes and bring older files up to
 * date; nothing is run here. A caller puts a schema name in place of each %1 and executes the
 * statements: the creating scripts pass over what exists, and the ALTER scripts then add columns
 * that an existing table lacks. A column added to a table that files already have therefore
 * belongs in an ALTER, since IF NOT EXISTS leaves such a table as it was. The include is needed
 * for linking: a namespace-scope const has internal linkage unless an extern declaration, here the
 * header's, comes first.
 */
#include "schema.h"

// IF NOT EXISTS compares names only, so editing a column or index here changes new files alone. An
// index must not name a column that only query3 adds: on an older file it would be created before
// the column. The index on calculate_hash_for_messages needs that function registered as
// deterministic on the connection, both to create the index and to write to messages later; it is
// not UNIQUE, so it refuses no duplicate. The cascades act only where the connection enforces
// foreign keys, and their parents are looked up in the same schema. AUTOINCREMENT keeps the ids of
// deleted messages from being reused.
const char* const query2 = R"SQL(
CREATE TABLE IF NOT EXISTS %1.radiomodems (
  'id' INTEGER,
  'batch_id' INTEGER,
  'vantri_ver' INTEGER NOT NULL DEFAULT 0,
  'hw_type' TEXT,
  'protocol' TEXT,
  'dl_strength' INTEGER NOT NULL DEFAULT 26,
  'ul_messages_per_ack' INTEGER NOT NULL DEFAULT 1,
  'dl_messages_per_ack' INTEGER NOT NULL DEFAULT 1,
  'ul_base_freq' INTEGER NOT NULL DEFAULT 868775000,
  'dl_base_freq' INTEGER DEFAULT 446000000,
  'dl_mode' INTEGER NOT NULL DEFAULT 0,
  'dl_phy' TEXT NOT NULL DEFAULT 'DL_PSK_200',
  'dl_num_of_retries' INTEGER NOT NULL DEFAULT 3,
  'tx_antenna' INTEGER NOT NULL DEFAULT 0,
  'rx_antenna' INTEGER NOT NULL DEFAULT 0,
  'key' TEXT NOT NULL DEFAULT '',
  'bs_data' TEXT,
  'ul_bitrates' TEXT,
  'dl_bitrates' TEXT,
  'latitude' REAL,
  'longitude' REAL,
  'geo_prec' REAL,
  'freq_plan' INTEGER NOT NULL DEFAULT 0,
  'ul_lasttime' INTEGER,
  'ul_phy' TEXT NOT NULL DEFAULT 'UL_DBPSK_50_PROT_D',
  PRIMARY KEY('id')
);
CREATE TABLE IF NOT EXISTS %1.messages (
  'id' INTEGER PRIMARY KEY AUTOINCREMENT,
  'modem_id' INTEGER NOT NULL,
  'station_id' INTEGER NOT NULL,
  'time_detected' INTEGER NOT NULL,
  'time_saved' INTEGER NOT NULL,
  'type' INTEGER NOT NULL DEFAULT (0),
  'iterator' INTEGER NOT NULL,
  'payload' BLOB NOT NULL,
  'snr' INTEGER NOT NULL,
  'rssi' INTEGER NOT NULL,
  'freq' INTEGER NOT NULL,
  'phy' INTEGER NOT NULL,
  'comment' TEXT
);
CREATE TABLE IF NOT EXISTS %1.stations (
  'bs_id' INTEGER PRIMARY KEY NOT NULL UNIQUE,
  'online_status' INTEGER NOT NULL DEFAULT (0),
  'dl_status' INTEGER NOT NULL DEFAULT (2),
  'status_duration' INTEGER NOT NULL DEFAULT (0),
  'noise' INTEGER NOT NULL DEFAULT (-150),
  'temperature' INTEGER NOT NULL DEFAULT (20),
  'dl_busyness' INTEGER NOT NULL DEFAULT (0),
  'dl_aver_busyness' INTEGER NOT NULL DEFAULT (0),
  'bs_state' INTEGER NOT NULL DEFAULT (0),
  'rev_list' TEXT NOT NULL DEFAULT '',
  'ul_bitrates' TEXT NOT NULL DEFAULT '',
  'dl_bitrates' TEXT NOT NULL DEFAULT '',
  'ul_base_freqs' TEXT NOT NULL DEFAULT '',
  'dl_base_freqs' TEXT NOT NULL DEFAULT '',
  'last_hb_time' INTEGER NOT NULL DEFAULT (0),
  'bs_type' TEXT NOT NULL DEFAULT '',
  'timezone_offset' INTEGER NOT NULL DEFAULT (10800),
  'timezone' TEXT NOT NULL DEFAULT 'Europe/Moscow',
  'latitude' REAL,
  'longitude' REAL,
  'address' TEXT,
  'comment' TEXT,
  'gps_lasttime' INTEGER,
  'ul_foreign_access' INTEGER NOT NULL DEFAULT(1),
  'dl_foreign_access' INTEGER NOT NULL DEFAULT(1)
);
CREATE TABLE IF NOT EXISTS %1.station_stats (
  'bs_id' INTEGER KEY NOT NULL DEFAULT(0),
  'ts' INTEGER NOT NULL DEFAULT (strftime('%s','now','utc')),
  'period' INTEGER,
  'ul_total' INTEGER,
  'ul_modems_total' INTEGER,
  'ul_aver_rssi' INTEGER,
  'aver_noise' INTEGER,
  'dl_total' INTEGER,
  'dl_modems_total' INTEGER,
  'dl_aver_power' INTEGER,
  'dl_busyness' REAL
);
CREATE TABLE IF NOT EXISTS %1.station_history (
  'bs_id' INTEGER NOT NULL DEFAULT(0),
  'last_hb_time' INTEGER NOT NULL DEFAULT (0),
  'temperature' INTEGER,
  'fpga_temperature' INTEGER,
  'bs_state' INTEGER,
  'noise' INTEGER,
  'dl_status' INTEGER,
  'dl_busyness' INTEGER,
  'dl_aver_busyness' INTEGER,
  'max_power' INTEGER,
  'max_duty_cycle' INTEGER,
  'lbt' INTEGER,
  'gps_lasttime' INTEGER,
  'latitude' REAL,
  'longitude' REAL,
  'sim_number' TEXT,
  'balance' REAL,
  'rssi' REAL
);
CREATE TABLE IF NOT EXISTS %1.downlinks (
  'tag_id' TEXT PRIMARY KEY,
  'modem_id' INTEGER NOT NULL,
  'station_id' INTEGER NOT NULL DEFAULT (0),
  'payload' BLOB NOT NULL,
  'flags' INTEGER NOT NULL DEFAULT (0),
  'status' INTEGER NOT NULL,
  'posted_time' INTEGER NOT NULL DEFAULT (strftime('%s','now','utc')),
  'placeholder' TEXT,
  'noise' INTEGER NOT NULL DEFAULT (0),
  'snr' INTEGER NOT NULL DEFAULT (0)
);
CREATE TABLE IF NOT EXISTS %1.stats (
  'posted_time' INTEGER PRIMARY KEY NOT NULL DEFAULT (strftime('%s','now','utc')),
  'msg' INTEGER NOT NULL DEFAULT (0),
  'ap_msg' INTEGER NOT NULL DEFAULT (0),
  'dl_msg' INTEGER NOT NULL DEFAULT (0),
  'ap_dl_msg' INTEGER NOT NULL DEFAULT (0),
  'delivered_ap_dl_msg' INTEGER NOT NULL DEFAULT (0)
);
CREATE TABLE IF NOT EXISTS %1.clients (
  'id' INTEGER PRIMARY KEY,
  'apikey' TEXT NOT NULL UNIQUE,
  'role' INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS %1.client_devices (
  'client_id' INTEGER NOT NULL,
  'device_id' INTEGER NOT NULL,
  PRIMARY KEY (client_id, device_id),
  FOREIGN KEY(client_id) REFERENCES clients(id) ON DELETE CASCADE,
  FOREIGN KEY(device_id) REFERENCES radiomodems(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS %1.client_stations (
  'client_id' INTEGER NOT NULL,
  'station_id' INTEGER NOT NULL,
  PRIMARY KEY (client_id, station_id),
  FOREIGN KEY(client_id) REFERENCES clients(id) ON DELETE CASCADE,
  FOREIGN KEY(station_id) REFERENCES stations(bs_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS %1.station_history_idx ON station_history ('bs_id', 'last_hb_time');
CREATE INDEX IF NOT EXISTS %1.station_history_time_idx ON station_history ('last_hb_time');
CREATE INDEX IF NOT EXISTS %1.station_stats_idx ON station_stats ('bs_id', 'ts');
CREATE INDEX IF NOT EXISTS %1.station_stats_time_idx ON station_stats ('ts');
CREATE INDEX IF NOT EXISTS %1.ptime_msg_idx ON stats ('posted_time', 'msg');
CREATE INDEX IF NOT EXISTS %1.ptime_dl_msg_idx ON stats ('posted_time', 'dl_msg');
CREATE INDEX IF NOT EXISTS %1.apikey_idx ON clients ('apikey');
CREATE INDEX IF NOT EXISTS %1.client_devices_modem_id_idx ON client_devices ('device_id');
CREATE INDEX IF NOT EXISTS %1.client_devices_client_id_idx ON client_devices ('client_id');
CREATE INDEX IF NOT EXISTS %1.time1_idx ON messages ('type', 'modem_id', 'station_id', 'time_detected');
CREATE INDEX IF NOT EXISTS %1.time2_idx ON messages ('type', 'station_id', 'time_detected');
CREATE INDEX IF NOT EXISTS %1.time3_idx ON messages ('type', 'modem_id', 'time_detected');
CREATE INDEX IF NOT EXISTS %1.time4_idx ON messages ('type', 'time_detected');
CREATE INDEX IF NOT EXISTS %1.time5_idx ON messages ('type', 'modem_id', 'time_saved');
CREATE INDEX IF NOT EXISTS %1.unique_mes_idx ON messages (calculate_hash_for_messages(modem_id,iterator,payload,type), 'time_detected');
CREATE INDEX IF NOT EXISTS %1.dl_messages_idx ON downlinks ('status', 'modem_id', 'station_id', 'posted_time');
CREATE INDEX IF NOT EXISTS %1.dl_status_posted_time_idx ON downlinks ('status', 'posted_time');
CREATE INDEX IF NOT EXISTS %1.dl_status_modem_posted_time_idx ON downlinks ('status', 'modem_id', 'posted_time');
CREATE INDEX IF NOT EXISTS %1.dl_status_station_posted_time_idx ON downlinks ('status', 'station_id', 'posted_time');
CREATE INDEX IF NOT EXISTS %1.dl_tag_id_idx ON downlinks ('tag_id');
CREATE INDEX IF NOT EXISTS %1.dl_status_idx ON downlinks ('status');
)SQL";

// The statements must run one by one, each failure passed over: on a file fresh from query2 the
// first already fails as a duplicate column, and stopping there would lose the four that succeed,
// stations.fpga_temperature and mode, and radiomodems.crypto_iter_ul and crypto_iter_dl, which
// query2 does not create. SQLite adds a NOT NULL column only with a non-null default, so a new
// line without one would fail unnoticed. Added columns go to the end of the table, so read them by
// name, not position. An unset radiomodems.latitude is NULL in a table made by query2 but 0 where
// it was added here.
const char* const query3 = R"SQL(
ALTER TABLE %1.stations ADD latitude REAL;
ALTER TABLE %1.stations ADD longitude REAL;
ALTER TABLE %1.stations ADD address TEXT;
ALTER TABLE %1.stations ADD comment TEXT;
ALTER TABLE %1.stations ADD gps_lasttime INTEGER;
ALTER TABLE %1.stations ADD ul_foreign_access INTEGER NOT NULL DEFAULT(1);
ALTER TABLE %1.stations ADD dl_foreign_access INTEGER NOT NULL DEFAULT(1);
ALTER TABLE %1.stations ADD fpga_temperature INTEGER NOT NULL DEFAULT(-1000);
ALTER TABLE %1.stations ADD mode TEXT;
ALTER TABLE %1.radiomodems ADD tx_antenna INTEGER NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD rx_antenna INTEGER NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD crypto_iter_ul INTEGER NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD crypto_iter_dl INTEGER NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD latitude REAL NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD longitude REAL NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD geo_prec REAL NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD freq_plan INTEGER NOT NULL DEFAULT(0);
ALTER TABLE %1.radiomodems ADD ul_lasttime INTEGER;
ALTER TABLE %1.radiomodems ADD ul_phy TEXT NOT NULL DEFAULT 'UL_DBPSK_50_PROT_D';
ALTER TABLE %1.station_stats ADD dl_busyness REAL NOT NULL DEFAULT(0);
)SQL";

// The INTEGER PRIMARY KEY makes id the rowid, so a writer has at most one row and must update or
// replace it; a second plain INSERT with its id fails. The column written is defined here for new
// tables and again in marker_migration for older ones, and the two definitions must stay alike.
const char* const marker_script = R"SQL(
CREATE TABLE IF NOT EXISTS %1.commit_marker (
  'id' INTEGER PRIMARY KEY,
  'mark' INTEGER NOT NULL,
  'written' INTEGER NOT NULL DEFAULT 0
);
)SQL";

// NOT NULL is spelled out because SQLite otherwise accepts NULL in a primary key that is not an
// INTEGER one. Names compare byte by byte, so two spellings that differ in case are two rows.
// Storing a name again needs an update or a replace, as a plain INSERT would break the key.
const char* const server_state_script = R"SQL(
CREATE TABLE IF NOT EXISTS %1.server_state (
  'name' TEXT PRIMARY KEY NOT NULL,
  'value' INTEGER NOT NULL
);
)SQL";

// Rows already in the table read 0 in the new column, because SQLite supplies the default for them
// without rewriting them. On a table made by the current marker_script this fails as a duplicate
// column and changes nothing, so it can be run again at each opening.
const char* const marker_migration = R"SQL(
ALTER TABLE %1.commit_marker ADD written INTEGER NOT NULL DEFAULT 0;
)SQL";
