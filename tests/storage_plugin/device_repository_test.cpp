// The device repository on a real file: the stored row, the per-station entries, keys and
// phy lists read back, the scoped and paged device query with its count and distinct lists,
// and the access check.
#include <algorithm>

#include "database.h"
#include "exceptions.h"
#include "idev_repository.h"
#include "plugin_fixture.h"
#include <vector>

namespace {

QDateTime at(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
}

// A device whose fields mostly differ from what the table fills in, so that a column which is not
// written shows up as a difference. For example ul_messages_per_ack is 2 here and 1 by default.
vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 5;
    d.dl_strength = 20;
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869100000;
    d.hw_type = QStringLiteral("meter-a");
    d.protocol = QStringLiteral("water");
    d.latitude = 55.75;
    d.longitude = 37.62;
    d.geo_prec = 12.5;
    d.freq_plan = 3;
    d.crypto_iter_ul = 77;
    // Above the signed 32-bit maximum on purpose: the column holds it as 4000000000 - 4294967296 =
    // -294967296, and reading must turn it back.
    d.crypto_iter_dl = 4000000000u;
    // The key bytes run from A0 to BF, each one different, so a shifted or shortened key cannot
    // pass for the right one.
    for (int i = 0; i < vantri_dev_model::key_size; ++i)
        d.key[static_cast<std::size_t>(i)] = static_cast<quint8>(0xA0 + i);
    d.prot_model.dl_mode = vantri_mode_t::DRX;
    d.prot_model.dl_phy = DL_DBPSK_50_PROT_E;
    d.prot_model.ul_phy = UL_DBPSK_400_PROT_D;
    d.prot_model.dl_num_of_retries = 5;
    d.prot_model.tx_antenna = vantri_rf_antenna_t::SMA;
    d.prot_model.ul_messages_per_ack = 2;
    d.prot_model.dl_messages_per_ack = 4;
    return d;
}

// The fractions are chosen to show which levels lose them. Offset, SNR and downlink SNR are stored
// as whole numbers, 12.7 as 12, -3.9 as -3 and 7.8 as 7, while both RSSI values keep theirs.
vantri_dev_model::bs_state station_entry(quint32 bs)
{
    vantri_dev_model::bs_state s;
    s.bs_id = bs;
    // Above 2147483647, so the stored array holds 3000000000 - 4294967296 = -1294967296.
    s.rating = 3000000000u;
    s.f_offset = 12.7;
    s.aver_snr = -3.9f;
    s.aver_rssi = -97.3f;
    s.aver_dl_rssi = -101.25f;
    s.aver_dl_nsnr = 7.8f;
    s.last_hb_ts = at(1700000000);
    s.last_success_dl_ts = at(1700000100);
    s.last_unsuccess_dl_ts = at(1700000050);
    return s;
}

// Each test gets a freshly opened storage and a repository with the administrator's scope. Raw SQL
// goes through exec() and stored() on the same storage, so tests can plant or inspect values that
// the repository would not write or show.
class DeviceRepository : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        repo = storage->CreateDevRepository(admin());
    }
    // ASSERT leaves the function it stands in, so a failed statement ends this helper and marks
    // the test failed, but the calling test runs on.
    void exec(const QString& sql) { ASSERT_TRUE(storage->connection()->exec(sql)) << sql.toStdString(); }
    // Gives one string per row with the columns joined by "|". The id is the signed number as
    // stored, so device 4294967295 has to be asked for as -1.
    QStringList stored(const QString& columns, int id)
    {
        return rows_on(*storage, QStringLiteral("SELECT %1 FROM radiomodems WHERE id=%2").arg(columns).arg(id));
    }
    // A second repository on the same storage, so one test can look at the same rows through
    // different scopes.
    std::shared_ptr<IDevRepository> scoped(const QList<client_model>& scope)
    {
        return storage->CreateDevRepository(scope);
    }
    // Passing null for the count and both distinct lists is what makes GetDevices return devices.
    // Zeros and empty texts leave the other filters off.
    std::list<vantri_dev_model> query(IDevRepository& r, const std::vector<int>& ids = {},
                                      const QString& hw_type = {}, const QString& protocol = {},
                                      int limit = 0, int offset = 0)
    {
        return r.GetDevices(ids, hw_type, protocol, {}, {}, {}, 0, 0, 0, limit, offset, nullptr, nullptr, nullptr);
    }
    // Sorted so that the comparisons do not depend on the order in which the query returns its
    // rows.
    static std::vector<quint32> ids_of(const std::list<vantri_dev_model>& devices)
    {
        std::vector<quint32> ids;
        for (const auto& d : devices)
            ids.push_back(d.modem_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Declared before repo and so destroyed after it: the repository goes first, while the storage
    // still exists.
    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IDevRepository> repo;
};

} // namespace

// CreateDevice writes only part of the model. Batch, phys, acknowledgement counts, station entries
// and the last uplink time stay at the table's defaults until UpdateDevice is called, which is why
// other tests call both in turn.
TEST_F(DeviceRepository, CreatedDeviceReadsBackWithTheTableDefaultsForItsRadioState)
{
    vantri_dev_model d = device(10);
    d.batch_id = 9;
    d.bs_data.insert(5, station_entry(5));
    d.ul_lasttime = at(1700000000);
    repo->CreateDevice(d);
    ASSERT_TRUE(repo->IsDeviceExists(10));

    const vantri_dev_model back = repo->GetDevice(10);
    EXPECT_EQ(back.modem_id, 10u);
    // The 9 set above was not written by the insert.
    EXPECT_EQ(back.batch_id, 0u);
    EXPECT_EQ(back.prot_model.ul_messages_per_ack, 1);
    EXPECT_EQ(back.prot_model.dl_messages_per_ack, 1);
    EXPECT_EQ(back.prot_model.dl_phy, DL_PSK_200);
    EXPECT_EQ(back.prot_model.ul_phy, UL_DBPSK_50_PROT_D);
    EXPECT_TRUE(back.bs_data.isEmpty());
    // The default is 0, which reads as a valid time at the epoch and not as an invalid QDateTime.
    EXPECT_EQ(back.ul_lasttime.toSecsSinceEpoch(), 0);
    // Both downlink times come from the station entries, and with none stored they read as the
    // epoch.
    EXPECT_EQ(back.last_success_dl_time.toSecsSinceEpoch(), 0);
    EXPECT_EQ(back.last_unsuccess_dl_time.toSecsSinceEpoch(), 0);
    // What the insert does write comes back.
    EXPECT_EQ(back.vantri_ver, 5);
    EXPECT_EQ(back.crypto_iter_dl, 4000000000u);
    EXPECT_EQ(back.prot_model.dl_mode, vantri_mode_t::DRX);
    EXPECT_EQ(back.prot_model.tx_antenna, vantri_rf_antenna_t::SMA);
    EXPECT_EQ(back.key, d.key);
    EXPECT_FALSE(back.no_key);
}

TEST_F(DeviceRepository, StoredFormOfTheRow)
{
    // The highest 32-bit id is stored as -1, so the raw queries below look for id -1.
    vantri_dev_model d = device(4294967295u);
    d.prot_model.ul_bitrates = {UL_DBPSK_50_PROT_D, UL_DBPSK_400_PROT_D};
    d.prot_model.dl_bitrates = {DL_DBPSK_50_PROT_D};
    d.bs_data.insert(7, station_entry(7));
    d.ul_lasttime = at(1700000000);
    repo->CreateDevice(d);
    repo->UpdateDevice(d);

    // Phys are stored by name but the mode as a number. The counter 4000000000 appears as
    // -294967296, its signed 32-bit form.
    EXPECT_EQ(stored("id, typeof(key), dl_phy, ul_phy, dl_mode, crypto_iter_dl, ul_lasttime", -1),
              QStringList{"-1|blob|DL_DBPSK_50_PROT_E|UL_DBPSK_400_PROT_D|1|-294967296|1700000000"});
    // The column is a blob, but its bytes are hexadecimal text: 64 characters for the 32-byte key.
    // The cast makes them readable as one string.
    EXPECT_EQ(stored("CAST(key AS TEXT)", -1),
              QStringList{"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"});
    // Unlike the single phy columns, the lists hold enum numbers, as indented JSON with a newline
    // at the end. The comparison is exact, so a change of formatting would fail here too.
    EXPECT_EQ(stored("ul_bitrates", -1), QStringList{"[\n    21,\n    24\n]\n"});
    EXPECT_EQ(stored("dl_bitrates", -1), QStringList{"[\n    10\n]\n"});
    // An entry is an array read by position: station id, rating, offset, SNR, heartbeat,
    // successful and unsuccessful downlink times, downlink SNR, RSSI, downlink RSSI. Reordering
    // would misread rows already stored. The long -97.30000305175781 is the float -97.3 widened to
    // double; -101.25 is exact in binary.
    EXPECT_EQ(stored("bs_data", -1),
              QStringList{"[\n    [\n        7,\n        -1294967296,\n        12,\n        -3,\n        1700000000,\n"
                          "        1700000100,\n        1700000050,\n        7,\n        -97.30000305175781,\n"
                          "        -101.25\n    ]\n]\n"});
    // GetDevice takes the signed form of the id, while the model gives back the unsigned one.
    EXPECT_EQ(repo->GetDevice(-1).modem_id, 4294967295u);
}

TEST_F(DeviceRepository, RoundTripThroughUpdate)
{
    // change edits a fresh device(1) before it is written; check receives what GetDevice reads
    // afterwards.
    struct Case {
        const char* name;
        std::function<void(vantri_dev_model&)> change;
        std::function<void(const vantri_dev_model&)> check;
    };
    const Case cases[] = {
        {"every column", [](vantri_dev_model& d) { d.batch_id = 3000000000u; d.ul_lasttime = at(1700000123); },
         [](const vantri_dev_model& b) {
             // The expected values come from a second device(1), so the two fields altered by
             // change, batch_id and ul_lasttime, are compared with literals instead.
             const vantri_dev_model d = device(1);
             EXPECT_EQ(b.batch_id, 3000000000u);
             EXPECT_EQ(b.vantri_ver, d.vantri_ver);
             EXPECT_EQ(b.dl_strength, d.dl_strength);
             EXPECT_EQ(b.ul_base_freq, d.ul_base_freq);
             EXPECT_EQ(b.dl_base_freq, d.dl_base_freq);
             EXPECT_EQ(b.hw_type, d.hw_type);
             EXPECT_EQ(b.protocol, d.protocol);
             EXPECT_DOUBLE_EQ(b.latitude, d.latitude);
             EXPECT_DOUBLE_EQ(b.longitude, d.longitude);
             EXPECT_DOUBLE_EQ(b.geo_prec, d.geo_prec);
             EXPECT_EQ(b.freq_plan, d.freq_plan);
             EXPECT_EQ(b.crypto_iter_ul, d.crypto_iter_ul);
             EXPECT_EQ(b.crypto_iter_dl, d.crypto_iter_dl);
             EXPECT_EQ(b.prot_model.dl_mode, d.prot_model.dl_mode);
             EXPECT_EQ(b.prot_model.dl_phy, DL_DBPSK_50_PROT_E);
             EXPECT_EQ(b.prot_model.ul_phy, UL_DBPSK_400_PROT_D);
             EXPECT_EQ(b.prot_model.dl_num_of_retries, 5);
             EXPECT_EQ(b.prot_model.tx_antenna, vantri_rf_antenna_t::SMA);
             // device() sets neither this antenna nor the two payload lengths, so these lines pin
             // the values found in a model that leaves them alone.
             EXPECT_EQ(b.prot_model.rx_antenna, vantri_rf_antenna_t::PCB);
             EXPECT_EQ(b.prot_model.ul_messages_per_ack, 2);
             EXPECT_EQ(b.prot_model.dl_messages_per_ack, 4);
             // device() does not set the handshake mode. It reads as simple with 4 downlink
             // messages per acknowledgement, and the next case shows that 0 of them reads as none.
             EXPECT_EQ(b.prot_model.handshake_mode, vantri_prot_model::HANDSHAKE_SIMPLE);
             EXPECT_EQ(b.prot_model.dl_payload_len, 8);
             EXPECT_EQ(b.prot_model.ul_payload_len, 8);
             EXPECT_EQ(b.ul_lasttime.toSecsSinceEpoch(), 1700000123);
             EXPECT_EQ(b.key, d.key);
         }},
        {"no acknowledgements per downlink: no handshake", [](vantri_dev_model& d) { d.prot_model.dl_messages_per_ack = 0; },
         [](const vantri_dev_model& b) { EXPECT_EQ(b.prot_model.handshake_mode, vantri_prot_model::HANDSHAKE_NONE); }},
        {"phy 50 is stored as UNKNOWN and reads as 0", [](vantri_dev_model& d) { d.prot_model.ul_phy = UL_CARRIER; },
         [](const vantri_dev_model& b) { EXPECT_EQ(b.prot_model.ul_phy, DL_PSK_200); }},
        {"empty phy lists read back as the defaults",
         [](vantri_dev_model& d) { d.prot_model.ul_bitrates.clear(); d.prot_model.dl_bitrates.clear(); },
         [](const vantri_dev_model& b) {
             // An empty list cannot be kept: reading puts the default members in its place. A
             // caller who clears a list gets two uplink and four downlink phys back.
             EXPECT_EQ(b.prot_model.ul_bitrates, (QList<vantri_phy_channel_t>{UL_DBPSK_50_PROT_D, UL_DBPSK_400_PROT_D}));
             EXPECT_EQ(b.prot_model.dl_bitrates,
                       (QList<vantri_phy_channel_t>{DL_PSK_200, DL_PSK_500, DL_PSK_5000, DL_PSK_FASTDL}));
         }},
        {"phy lists keep their members", [](vantri_dev_model& d) {
             d.prot_model.ul_bitrates = {UL_DBPSK_400_PROT_D};
             d.prot_model.dl_bitrates = {DL_DBPSK_50_PROT_D};
         },
         [](const vantri_dev_model& b) {
             EXPECT_EQ(b.prot_model.ul_bitrates, QList<vantri_phy_channel_t>{UL_DBPSK_400_PROT_D});
             EXPECT_EQ(b.prot_model.dl_bitrates, QList<vantri_phy_channel_t>{DL_DBPSK_50_PROT_D});
         }},
        {"no key", [](vantri_dev_model& d) { d.no_key = true; },
         [](const vantri_dev_model& b) { EXPECT_TRUE(b.no_key); }},
        {"per-station entry", [](vantri_dev_model& d) { d.bs_data.insert(9, station_entry(9)); },
         [](const vantri_dev_model& b) {
             ASSERT_EQ(b.bs_data.keys(), QList<quint32>{9});
             const auto& s = b.bs_data[9];
             EXPECT_EQ(s.bs_id, 9u);
             EXPECT_EQ(s.rating, 3000000000u);
             // Whole numbers are cut towards zero, not rounded: 12.7 gives 12, and -3.9 gives -3
             // rather than -4.
             EXPECT_DOUBLE_EQ(s.f_offset, 12.0);
             EXPECT_FLOAT_EQ(s.aver_snr, -3.0f);
             EXPECT_FLOAT_EQ(s.aver_dl_nsnr, 7.0f);
             // Exact equality holds because the stored double narrows back to the very float it
             // was widened from.
             EXPECT_EQ(s.aver_rssi, -97.3f);
             EXPECT_EQ(s.aver_dl_rssi, -101.25f);
             EXPECT_EQ(s.last_hb_ts.toSecsSinceEpoch(), 1700000000);
             EXPECT_EQ(s.last_success_dl_ts.toSecsSinceEpoch(), 1700000100);
             EXPECT_EQ(s.last_unsuccess_dl_ts.toSecsSinceEpoch(), 1700000050);
             // The device-level downlink times are taken from its station entries; this case has
             // just one, so its times come through unchanged.
             EXPECT_EQ(b.last_success_dl_time.toSecsSinceEpoch(), 1700000100);
             EXPECT_EQ(b.last_unsuccess_dl_time.toSecsSinceEpoch(), 1700000050);
         }},
        {"unset times are stored as -1 and pass over the newest-downlink time", [](vantri_dev_model& d) {
             // Invalid times are written as -1 and read back as 4294967295. Taken at face value
             // they would be newer than any real downlink, so the newest-downlink times must pass
             // over them and stay at 0.
             vantri_dev_model::bs_state s = station_entry(9);
             s.last_success_dl_ts = QDateTime();
             s.last_unsuccess_dl_ts = QDateTime();
             d.bs_data.insert(9, s);
         },
         [](const vantri_dev_model& b) {
             EXPECT_EQ(b.bs_data[9].last_success_dl_ts.toSecsSinceEpoch(), 4294967295LL);
             EXPECT_EQ(b.last_success_dl_time.toSecsSinceEpoch(), 0);
             EXPECT_EQ(b.last_unsuccess_dl_time.toSecsSinceEpoch(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantri_dev_model d = device(1);
        c.change(d);
        // CreateDevice replaces the row left by the previous case, so each case starts from
        // defaults although they all use id 1. UpdateDevice then writes the fields that the insert
        // leaves out.
        repo->CreateDevice(d);
        repo->UpdateDevice(d);
        const vantri_dev_model back = repo->GetDevice(1);
        c.check(back);
        // Written again, the row does not change.
        const QStringList before = stored("*", 1);
        // back holds values already in their stored form, for example an offset of 12 and not
        // 12.7, so writing them must not move them any further. An unset time that was read as
        // 4294967295 has to go back as -1.
        repo->UpdateDevice(back);
        // Only values that the store changes (a name-less phy, an empty list) differ.
        if (d.prot_model.ul_phy != UL_CARRIER && !d.prot_model.ul_bitrates.isEmpty()) {
            EXPECT_EQ(stored("*", 1), before);
        }
    }
}

// Stored arrays may be shorter than the ten elements written now. Missing trailing elements take
// defaults, and text that is not a JSON array gives no entries instead of failing the read.
TEST_F(DeviceRepository, PerStationEntriesOfEveryStoredLength)
{
    struct Case {
        const char* name;
        // A null pointer stands for SQL NULL, which is not the same case as empty text.
        const char* bs_data;
        std::function<void(const QMap<quint32, vantri_dev_model::bs_state>&)> check;
    };
    const Case cases[] = {
        {"NULL", nullptr, [](const auto& m) { EXPECT_TRUE(m.isEmpty()); }},
        {"empty text", "", [](const auto& m) { EXPECT_TRUE(m.isEmpty()); }},
        {"not JSON", "[[1,2", [](const auto& m) { EXPECT_TRUE(m.isEmpty()); }},
        {"not an array", "{\"a\":1}", [](const auto& m) { EXPECT_TRUE(m.isEmpty()); }},
        {"element that is not an array gives station 0", "[5]",
         [](const auto& m) { EXPECT_EQ(m.keys(), QList<quint32>{0}); }},
        {"five elements: DL times at the epoch, levels at their defaults", "[[4,2,100,5,1700000000]]",
         [](const auto& m) {
             // Checked first because m is a const map, whose operator[] returns a default entry
             // for a missing key; the lines below could otherwise fail without showing that the
             // station is absent.
             ASSERT_TRUE(m.contains(4));
             EXPECT_EQ(m[4].rating, 2u);
             EXPECT_EQ(m[4].last_hb_ts.toSecsSinceEpoch(), 1700000000);
             // The array ends after the heartbeat at index 4, so both downlink times read 0. The
             // RSSI levels fall back to -120 and the downlink SNR to 0.
             EXPECT_EQ(m[4].last_success_dl_ts.toSecsSinceEpoch(), 0);
             EXPECT_EQ(m[4].last_unsuccess_dl_ts.toSecsSinceEpoch(), 0);
             EXPECT_FLOAT_EQ(m[4].aver_dl_nsnr, 0.0f);
             EXPECT_FLOAT_EQ(m[4].aver_rssi, -120.0f);
             EXPECT_FLOAT_EQ(m[4].aver_dl_rssi, -120.0f);
         }},
        {"six elements: the unsuccessful time is missing and reads 0", "[[4,2,100,5,-1,1700000100]]",
         [](const auto& m) {
             // A stored -1 comes back as all 32 bits set, here as for an unset time that the
             // repository wrote itself.
             EXPECT_EQ(m[4].last_hb_ts.toSecsSinceEpoch(), 4294967295LL);
             EXPECT_EQ(m[4].last_success_dl_ts.toSecsSinceEpoch(), 1700000100);
             EXPECT_EQ(m[4].last_unsuccess_dl_ts.toSecsSinceEpoch(), 0);
             EXPECT_FLOAT_EQ(m[4].aver_rssi, -120.0f);
         }},
        {"eight elements: the DL SNR but not the levels", "[[4,2,100,5,0,0,0,-6]]",
         [](const auto& m) {
             // Index 7 is the last element of this array, so the downlink SNR is read while both
             // RSSI levels at 8 and 9 are missing.
             EXPECT_FLOAT_EQ(m[4].aver_dl_nsnr, -6.0f);
             EXPECT_FLOAT_EQ(m[4].aver_rssi, -120.0f);
         }},
        {"ten elements", "[[4,2,100,5,0,0,0,-6,-90.5,-95.25]]",
         [](const auto& m) {
             EXPECT_FLOAT_EQ(m[4].aver_rssi, -90.5f);
             EXPECT_FLOAT_EQ(m[4].aver_dl_rssi, -95.25f);
         }},
        {"non-numeric inner element reads 0", "[[4,\"x\",100]]", [](const auto& m) { EXPECT_EQ(m[4].rating, 0u); }},
        {"a later entry of the same station overwrites", "[[4,2],[4,3]]",
         [](const auto& m) {
             // Entries are keyed by station id and taken in order, so [4,2] followed by [4,3]
             // leaves one entry with rating 3.
             EXPECT_EQ(m.size(), 1);
             EXPECT_EQ(m[4].rating, 3u);
         }},
    };
    repo->CreateDevice(device(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written past the repository, which would not produce these forms. q goes back to the
        // connection at the end of each turn, so the next turn gets it reset and with no value
        // bound.
        database::query q = storage->connection()->prepare(QStringLiteral("UPDATE radiomodems SET bs_data=? WHERE id=1"));
        ASSERT_TRUE(q);
        // Skipping the bind leaves the parameter NULL, which is how the first case gets its value.
        if (c.bs_data) {
            ASSERT_TRUE(bind_value(q.get(), 1, QString::fromUtf8(c.bs_data)));
        }
        ASSERT_EQ(sqlite3_step(q.get()), SQLITE_DONE);
        c.check(repo->GetDevice(1).bs_data);
    }
}

// Fewer than 8 bytes count as no key: 14 hex digits are 7 bytes and set no_key, while 16 digits
// are 8 bytes and are accepted. Separators and letter case do not matter.
TEST_F(DeviceRepository, StoredKeyForms)
{
    struct Case {
        const char* name;
        // Pasted into the statement as an SQL literal with its own quotes, so a case can choose
        // between text and blob.
        const char* key_sql;
        bool no_key;
        // The expected start of the key. It stays empty where no_key is true, since the key bytes
        // are not compared then.
        QByteArray first_bytes;
    };
    const Case cases[] = {
        {"table default ''", "''", true, {}},
        {"empty blob", "x''", true, {}},
        {"7 bytes", "'0102030405060A'", true, {}},
        {"8 bytes fill the start of the key", "'0102030405060A0B'", false, QByteArray::fromHex("0102030405060A0B")},
        {"lower case and separators are read", "'01:02:03:04:05:06:0a:0b'", false,
         QByteArray::fromHex("0102030405060A0B")},
        {"32 bytes as text", "'00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF'", false,
         QByteArray::fromHex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF")},
    };
    repo->CreateDevice(device(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("UPDATE radiomodems SET key=%1 WHERE id=1").arg(QLatin1String(c.key_sql)));
        const vantri_dev_model back = repo->GetDevice(1);
        EXPECT_EQ(back.no_key, c.no_key);
        if (!c.no_key) {
            const QByteArray key(reinterpret_cast<const char*>(back.key.data()), vantri_dev_model::key_size);
            EXPECT_EQ(key.left(c.first_bytes.size()), c.first_bytes);
            // A key shorter than 32 bytes fills the start and the rest must be zero: 8 bytes leave
            // 24 zero bytes.
            EXPECT_EQ(key.mid(c.first_bytes.size()), QByteArray(32 - c.first_bytes.size(), '\0'));
        }
    }
}

TEST_F(DeviceRepository, MissingValuesFailTheReadOrTakeDefaults)
{
    // Columns not named here take the table's default, or NULL where it has none.
    exec("INSERT INTO radiomodems (id, crypto_iter_ul, crypto_iter_dl) VALUES (5, 0, 0)");
    // latitude, longitude and geo_prec are NULL in a row written without them: every read
    // takes 0.0, so such a row does not keep the server from loading its devices at start.
    const std::list<vantri_dev_model> all = repo->GetAllDevices();
    // The same row through three ways of reading: by id, in the full list and by the filtered
    // query. All three must treat missing values alike.
    const std::vector<vantri_dev_model> reads{repo->GetDevice(5), all.front(), query(*repo).front()};
    ASSERT_EQ(all.size(), 1u);
    for (const vantri_dev_model& read : reads) {
        EXPECT_DOUBLE_EQ(read.latitude, 0.0);
        EXPECT_DOUBLE_EQ(read.longitude, 0.0);
        EXPECT_DOUBLE_EQ(read.geo_prec, 0.0);
        EXPECT_TRUE(read.hw_type.isEmpty());
        EXPECT_TRUE(read.no_key);
        // Comes from the table's default, since the insert did not give a frequency.
        EXPECT_EQ(read.ul_base_freq, 868775000);
    }

    // SQLite keeps 'high' as text even in an INTEGER column, as it cannot be converted. The typed
    // fetch then leaves its optional empty and taking the value throws. The position is filled in
    // by the same statement, so a missing one cannot be the cause.
    exec("UPDATE radiomodems SET latitude=1.5, longitude=2.5, geo_prec=0.5, dl_strength='high' WHERE id=5");
    EXPECT_THROW(repo->GetDevice(5), std::bad_optional_access) << "a text in an integer column";
}

TEST_F(DeviceRepository, MissingDeviceAndNoOpWrites)
{
    try {
        // An id without a row throws instead of returning an empty model, and the message carries
        // the id as the signed number passed in.
        repo->GetDevice(42);
        FAIL() << "no exception";
    } catch (const no_dev_in_db& e) {
        EXPECT_STREQ(e.what(), "no dev in db 42");
    }
    try {
        repo->GetDevice(-5);
        FAIL() << "no exception";
    } catch (const no_dev_in_db& e) {
        EXPECT_STREQ(e.what(), "no dev in db -5");
    }
    // Updating an unknown device neither throws nor inserts it, as the empty list at the end
    // confirms. Deleting it is just as quiet.
    EXPECT_NO_THROW(repo->UpdateDevice(device(42)));
    EXPECT_NO_THROW(repo->DeleteDevice(42));
    EXPECT_FALSE(repo->IsDeviceExists(42));
    EXPECT_TRUE(repo->GetAllDevices().empty());
}

TEST_F(DeviceRepository, UnchangedRowIsNotWrittenAgain)
{
    vantri_dev_model d = device(1);
    d.bs_data.insert(11, station_entry(11));
    d.ul_lasttime = at(1700000200);
    repo->CreateDevice(d);
    repo->UpdateDevice(d);
    // sqlite3_total_changes counts rows written on this connection since it was opened, so the
    // difference around one call shows what that call wrote. An UPDATE that sets equal values
    // still counts its row, so 0 means that no row was touched.
    sqlite3* handle = storage->connection()->handle;
    struct Case {
        const char* name;
        std::function<void(vantri_dev_model&)> change;
        int rows_written;
    };
    // The changes add up in one device, so the order of the cases matters: each "same" case
    // repeats what the case before it has just written.
    const Case cases[] = {
        {"same values", [](vantri_dev_model&) {}, 0},
        {"last uplink time", [](vantri_dev_model& m) { m.ul_lasttime = at(1700000201); }, 1},
        {"same again", [](vantri_dev_model&) {}, 0},
        {"station entry", [](vantri_dev_model& m) { m.bs_data[11].aver_rssi = -90.0f; }, 1},
        {"key", [](vantri_dev_model& m) { m.key[0] = 0x01; }, 1},
        {"position", [](vantri_dev_model& m) { m.latitude = 10.5; }, 1},
        {"text column", [](vantri_dev_model& m) { m.hw_type = QStringLiteral("meter-b"); }, 1},
        {"mode", [](vantri_dev_model& m) { m.prot_model.dl_mode = vantri_mode_t::CRX; }, 1},
        {"same once more", [](vantri_dev_model&) {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(d);
        // Taken directly before the update, so that reads and earlier cases do not enter the
        // difference.
        const int before = sqlite3_total_changes(handle);
        repo->UpdateDevice(d);
        EXPECT_EQ(sqlite3_total_changes(handle) - before, c.rows_written);
        // Read back after skipped writes as well, so that leaving a row alone cannot hide a change
        // that should have been stored.
        const vantri_dev_model back = repo->GetDevice(1);
        EXPECT_EQ(back.ul_lasttime, d.ul_lasttime);
        EXPECT_EQ(back.hw_type, d.hw_type);
        EXPECT_DOUBLE_EQ(back.latitude, d.latitude);
        EXPECT_EQ(back.key, d.key);
        EXPECT_EQ(back.prot_model.dl_mode, d.prot_model.dl_mode);
        EXPECT_FLOAT_EQ(back.bs_data.value(11).aver_rssi, d.bs_data.value(11).aver_rssi);
    }
}

// Creating over an existing id is a replacement, not an update: columns that the insert leaves out
// return to their defaults and the client links of the device go away.
TEST_F(DeviceRepository, CreateOverAnExistingDeviceReplacesTheRowAndDropsItsLinks)
{
    vantri_dev_model d = device(1);
    repo->CreateDevice(d);
    d.batch_id = 5;
    // The batch has to be stored by an update, because CreateDevice does not write it. The 0 read
    // later then proves that the old row was replaced.
    repo->UpdateDevice(d);
    exec("INSERT INTO clients (id, apikey, role) VALUES (5, 'k5', 1)");
    exec("INSERT INTO client_devices (client_id, device_id) VALUES (5, 1)");

    repo->CreateDevice(d);
    EXPECT_EQ(repo->GetDevice(1).batch_id, 0u);
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM client_devices"), QStringList{"0"});

    // The link is put back because the second create removed it; the zero after this shows that
    // DeleteDevice drops links by itself.
    exec("INSERT INTO client_devices (client_id, device_id) VALUES (5, 1)");
    repo->DeleteDevice(1);
    EXPECT_FALSE(repo->IsDeviceExists(1));
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM client_devices"), QStringList{"0"});
}

TEST_F(DeviceRepository, ScopeOfTheQueryAndTheAccessCheck)
{
    for (quint32 id : {1u, 2u, 3u})
        repo->CreateDevice(device(id));
    exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'admin', 0), (5, 'k5', 1), (6, 'k6', 1)");
    // Device 1 belongs to client 5 and device 2 to client 6. Device 3 has no link, so it is
    // visible to administrators alone.
    exec("INSERT INTO client_devices (client_id, device_id) VALUES (5, 1), (6, 2)");

    const client_model admin_client{QStringLiteral("admin"), 1, client_model::admin};
    const client_model user5{QStringLiteral("k5"), 5, client_model::user};
    const client_model user6{QStringLiteral("k6"), 6, client_model::user};
    // The scope says admin, but the stored client 9 does not exist.
    const client_model ghost_admin{QStringLiteral("ghost"), 9, client_model::admin};
    // listed is what the filtered query returns, accessible what the check by id allows. They are
    // kept apart because the last case gives different answers for the two.
    struct Case {
        const char* name;
        QList<client_model> scope;
        std::vector<quint32> listed;
        std::vector<int> accessible;  // of 1, 2, 3 and the unknown 99
    };
    // The query goes by the role given in the scope, while the access check goes by the stored
    // clients. So client 9, an administrator by scope without a row in the table, lifts the list
    // filter, but access comes only through user 5's link to device 1.
    const Case cases[] = {
        {"administrator sees every device, also unlinked and unknown ones", {admin_client}, {1, 2, 3}, {1, 2, 3, 99}},
        {"user sees its linked device", {user5}, {1}, {1}},
        {"two users see both links", {user5, user6}, {1, 2}, {1, 2}},
        {"empty scope sees nothing", {}, {}, {}},
        {"an admin unknown to the table lifts the list filter but grants no access",
         {ghost_admin, user5}, {1, 2, 3}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = scoped(c.scope);
        EXPECT_EQ(ids_of(query(*r)), c.listed);
        std::vector<int> accessible;
        for (int id : {1, 2, 3, 99})
            if (r->IsDeviceAccesable(id))
                accessible.push_back(id);
        EXPECT_EQ(accessible, c.accessible);
        // The one read of a reachable device agrees with the check and the read apart.
        std::vector<int> reached;
        // Device 99 is left out here and handled below, because for a scope that may reach it the
        // read ends in an exception.
        for (int id : {1, 2, 3}) {
            const std::optional<vantri_dev_model> found = r->GetReachableDevice(id);
            if (found) {
                EXPECT_EQ(found->modem_id, static_cast<quint32>(id));
                reached.push_back(id);
            }
        }
        // An unknown device has two outcomes. An administrator passes the access check and then
        // meets the missing row as no_dev_in_db; any other scope gets an empty optional, the same
        // answer as for an existing device it has no link to.
        const bool reaches_unknown = std::find(c.accessible.cbegin(), c.accessible.cend(), 99) != c.accessible.cend();
        if (reaches_unknown) {
            EXPECT_THROW(r->GetReachableDevice(99), no_dev_in_db);
            reached.push_back(99);
        } else {
            EXPECT_FALSE(r->GetReachableDevice(99));
        }
        EXPECT_EQ(reached, c.accessible);
    }
}

TEST_F(DeviceRepository, QueryModesPagingAndFilters)
{
    // The data behind the counts: ten devices with an id divisible by 3 have the quoted type, ids
    // 1 to 10 are gas, ids 1 to 5 have plan 7, and id 30 alone is TRANSPARENT.
    for (quint32 id = 1; id <= 30; ++id) {
        vantri_dev_model d = device(id);
        d.hw_type = id % 3 == 0 ? QStringLiteral("o'clock meter") : QStringLiteral("meter-%1").arg(id % 2);
        d.protocol = id <= 10 ? QStringLiteral("gas") : QStringLiteral("water");
        d.freq_plan = static_cast<quint16>(id <= 5 ? 7 : 0);
        d.prot_model.dl_mode = id == 30 ? vantri_mode_t::TRANSPARENT : vantri_mode_t::NRX;
        // One second apart, so that a time window picks out known ids.
        d.ul_lasttime = at(1700000000 + id);
        repo->CreateDevice(d);
        // Needed after the create because the last uplink time, which the window filter uses, is
        // written by the update.
        repo->UpdateDevice(d);
    }
    // Passing a total switches GetDevices to counting, and the returned list stays empty. The
    // start value of -1 shows up in the comparison if the total is not set.
    auto count = [&](const std::vector<int>& ids, const QString& hw, const QString& proto, const QString& mode,
                     unsigned from, unsigned to, unsigned plan, int limit, int offset) {
        int total = -1;
        const auto list = repo->GetDevices(ids, hw, proto, mode, {}, {}, from, to, plan, limit, offset, &total,
                                           nullptr, nullptr);
        EXPECT_TRUE(list.empty());
        return total;
    };
    struct Case {
        const char* name;
        int total;
        int expected;
    };
    // The queries run while this table is being built. The window 1700000010 to 1700000012 takes
    // in ids 10, 11 and 12. An unknown mode name is no error but filters on mode 0, which 29
    // devices have. The last case keeps 3 and 6: 7 has another type and 12 is not gas.
    const Case counts[] = {
        {"everything", count({}, {}, {}, {}, 0, 0, 0, 0, 0), 30},
        {"a single quote inside the filter text", count({}, "o'clock meter", {}, {}, 0, 0, 0, 0, 0), 10},
        {"a quote that would close the literal", count({}, "x' OR '1'='1", {}, {}, 0, 0, 0, 0, 0), 0},
        {"the count ignores the page", count({}, {}, "gas", {}, 0, 0, 0, 320, 20), 10},
        {"frequency plan", count({}, {}, {}, {}, 0, 0, 7, 0, 0), 5},
        {"last uplink window, both ends included", count({}, {}, {}, {}, 1700000010, 1700000012, 0, 0, 0), 3},
        {"mode by name", count({}, {}, {}, "TRANSPARENT", 0, 0, 0, 0, 0), 1},
        {"misspelt mode filters on mode 0", count({}, {}, {}, "TRANSPARRENT", 0, 0, 0, 0, 0), 29},
        {"lower-case mode filters on mode 0", count({}, {}, {}, "drx", 0, 0, 0, 0, 0), 29},
        {"id list", count({1, 2, 99}, {}, {}, {}, 0, 0, 0, 0, 0), 2},
        {"filters together", count({3, 6, 7, 12}, "o'clock meter", "gas", {}, 0, 0, 0, 0, 0), 2},
    };
    for (const Case& c : counts)
        EXPECT_EQ(c.total, c.expected) << c.name;

    EXPECT_EQ(query(*repo, {}, {}, {}, 10, 0).size(), 10u);
    // Thirty rows with 25 skipped leave 5, although the limit would allow 10.
    EXPECT_EQ(query(*repo, {}, {}, {}, 10, 25).size(), 5u);
    EXPECT_EQ(query(*repo, {}, {}, {}, 0, 50).size(), 30u) << "an offset without a limit pages nothing";
    EXPECT_EQ(query(*repo, {}, {}, {}, -1, 0).size(), 30u) << "a negative limit is no cap";
    // Multiples of 3 above 10, since ids up to 10 are gas.
    EXPECT_EQ(ids_of(query(*repo, {}, "o'clock meter", "water", 0, 0)),
              (std::vector<quint32>{12, 15, 18, 21, 24, 27, 30}));

    QList<QString> types;
    // An entry put in beforehand shows that results are appended to the caller's list and do not
    // replace it. The sort below starts after it for the same reason.
    types << QStringLiteral("kept");
    EXPECT_TRUE(repo->GetDevices({}, {}, "gas", {}, {}, {}, 0, 0, 0, 0, 0, nullptr, &types, nullptr).empty());
    std::sort(types.begin() + 1, types.end());
    EXPECT_EQ(types, (QList<QString>{"kept", "meter-0", "meter-1", "o'clock meter"}));

    QList<QString> protocols;
    QList<QString> unused;
    repo->GetDevices({}, {}, {}, {}, {}, {}, 0, 0, 0, 0, 0, nullptr, nullptr, &protocols);
    std::sort(protocols.begin(), protocols.end());
    EXPECT_EQ(protocols, (QList<QString>{"gas", "water"}));
    int total = 0;
    // With a total and both lists given, only the total is filled, which is why one list can serve
    // for both arguments.
    repo->GetDevices({}, {}, {}, {}, {}, {}, 0, 0, 0, 0, 0, &total, &unused, &unused);
    EXPECT_TRUE(unused.isEmpty()) << "the count takes precedence";
    EXPECT_EQ(total, 30);

    QList<QString> one_page;
    // The gas and water devices have three types between them, yet a limit of 1 returns one: the
    // limit applies to distinct values and not to devices.
    repo->GetDevices({}, {}, {}, {}, {}, {}, 0, 0, 0, 1, 0, nullptr, &one_page, nullptr);
    EXPECT_EQ(one_page.size(), 1) << "the distinct lists are paged";

    // Phys are filtered by name, uplink first and then downlink. All thirty devices carry the pair
    // set in device().
    const auto by_phy = repo->GetDevices({}, {}, {}, {}, "UL_DBPSK_400_PROT_D", "DL_DBPSK_50_PROT_E", 0, 0, 0, 0, 0,
                                         nullptr, nullptr, nullptr);
    EXPECT_EQ(by_phy.size(), 30u);
    // The trailing quote is part of the value compared, so the query runs normally and matches no
    // device.
    EXPECT_TRUE(repo->GetDevices({}, {}, {}, {}, "UL_DBPSK_50_PROT_D'", {}, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr)
                    .empty());
}
