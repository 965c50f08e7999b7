/*
 * Checks what newly built device, station, message, client and command records contain, and how
 * they behave when copied or assigned. The default tests build an object and compare its fields
 * with literal values, so changing a default in a model fails here. The copy tests write to one
 * object and then read the other, to show that the write did not cross over. The tests share no
 * state, so their order does not matter.
 */
#include "bs_model.h"
#include "command.h"
#include "dlapp_model.h"
#include "dltr.h"
#include "hb_model.h"
#include "pub_client_dev_model.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>

TEST(DeviceModel, DefaultsNamedForANewDevice)
{
    const vantri_dev_model m;
    const vantri_prot_model& p = m.prot_model;
    EXPECT_EQ(p.dl_mode, vantri_mode_t::NRX);
    EXPECT_EQ(p.ul_phy, UL_DBPSK_50_PROT_D);
    EXPECT_EQ(p.dl_phy, DL_PSK_200);
    EXPECT_EQ(p.handshake_mode, 1);
    EXPECT_EQ(p.ul_messages_per_ack, 1);
    EXPECT_EQ(p.dl_messages_per_ack, 1);
    EXPECT_EQ(p.dl_payload_len, 8);
    EXPECT_EQ(p.ul_payload_len, 8);
    EXPECT_EQ(p.dl_num_of_retries, 3);
    EXPECT_EQ(p.tx_antenna, vantri_rf_antenna_t::PCB);
    EXPECT_EQ(p.rx_antenna, vantri_rf_antenna_t::PCB);
    // QList compares element by element, so the order of the entries is checked as well as their
    // presence. In both directions the default phy checked above is the first entry of its list.
    EXPECT_EQ(p.ul_bitrates, (QList<vantri_phy_channel_t>{UL_DBPSK_50_PROT_D, UL_DBPSK_400_PROT_D}));
    EXPECT_EQ(p.dl_bitrates,
              (QList<vantri_phy_channel_t>{DL_PSK_200, DL_PSK_500, DL_PSK_5000, DL_PSK_FASTDL}));
    EXPECT_EQ(p.rtc_offset, 0);

    EXPECT_TRUE(std::all_of(m.key.begin(), m.key.end(), [](quint8 b) { return b == 0; }));
    EXPECT_FALSE(m.no_key);
    EXPECT_FALSE(m.key_ctx_ready);
    EXPECT_FALSE(m.bs_data_clear_pending);
    EXPECT_TRUE(m.bs_data.isEmpty());
    EXPECT_FALSE(m.last_success_dl_time.isValid());
    EXPECT_FALSE(m.ul_lasttime.isValid());
    EXPECT_EQ(m.modem_id, 0u);
    EXPECT_EQ(m.dl_preamble, 0u);
}

TEST(DeviceModel, StationLookedUpForTheFirstTimeGetsTheDefaults)
{
    vantri_dev_model m;
    // The non-const operator[] inserts a default entry when the id is absent and returns a
    // reference to it, so this line alone raises the size from 0 to 1. A lookup that must not add
    // a station has to read another way.
    vantri_dev_model::bs_state& st = m.bs_data[77];
    EXPECT_EQ(m.bs_data.size(), 1);
    EXPECT_EQ(st.rating, 0u);
    // RSSI grows stronger towards 0, so an untouched station at -120 ranks behind one heard at
    // -95. A start of 0 would rank ahead of both.
    EXPECT_FLOAT_EQ(st.aver_rssi, -120.0f);
    EXPECT_FLOAT_EQ(st.aver_dl_rssi, -120.0f);
    EXPECT_FLOAT_EQ(st.aver_snr, 0.0f);
    EXPECT_FALSE(st.last_hb_ts.isValid());
    EXPECT_FALSE(st.last_success_dl_ts.isValid());
    EXPECT_FALSE(st.last_unsuccess_dl_ts.isValid());
    EXPECT_EQ(st.bs_tz, 0);
}

TEST(DeviceModel, ACopySharesNothingMutable)
{
    vantri_dev_model original;
    original.modem_id = 0xABCDEF;
    original.bs_data[5].rating = 100;
    original.apikeys << QStringLiteral("k1");
    original.key[0] = 0x12;
    original.key_ctx->master_ctx.key[3] = 0x44;

    vantri_dev_model copy = original;
    EXPECT_EQ(copy.key_ctx->master_ctx.key[3], 0x44);  // contexts travel with the copy
    copy.bs_data[5].rating = 300;
    // Looks idle but inserts station 6 into the copy. If the two maps shared storage, the source
    // would then hold two stations and the size check below would fail.
    copy.bs_data[6];
    copy.apikeys << QStringLiteral("k2");
    copy.prot_model.ul_bitrates << UL_PSK_FASTDL;
    copy.key[0] = 0x99;

    // The size is read before the indexed read that follows, because operator[] on a non-const map
    // would itself add station 5 if it were gone.
    EXPECT_EQ(original.bs_data.size(), 1);
    EXPECT_EQ(original.bs_data[5].rating, 100u);
    EXPECT_EQ(original.apikeys, QList<QString>{QStringLiteral("k1")});
    // Counts the two default uplink phys. The entry appended to the copy would make it 3 if it had
    // reached the source.
    EXPECT_EQ(original.prot_model.ul_bitrates.size(), 2);
    EXPECT_EQ(original.key[0], 0x12);
}

TEST(DeviceModel, AssigningProtocolSettingsLeavesTheKey)
{
    vantri_dev_model m;
    // The fill differs from the default key bytes, so a key reset by the assignment below would be
    // noticed.
    m.key.fill(0x5A);
    vantri_prot_model settings;
    settings.dl_mode = vantri_mode_t::CRX;
    settings.dl_num_of_retries = 7;
    // Replaces the whole settings struct, so fields left alone in settings arrive with their
    // defaults too. The key is a member of the device and not of prot_model, which is why it
    // survives.
    m.prot_model = settings;
    EXPECT_EQ(m.prot_model.dl_mode, vantri_mode_t::CRX);
    EXPECT_EQ(m.prot_model.dl_num_of_retries, 7);
    EXPECT_TRUE(std::all_of(m.key.begin(), m.key.end(), [](quint8 b) { return b == 0x5A; }));
}

TEST(DeviceModel, ReadersSeeNoStationsWhileAClearIsPending)
{
    vantri_dev_model m;
    m.bs_data[1].bs_id = 1;
    m.bs_data[2].bs_id = 2;
    EXPECT_EQ(m.visible_bs_data().size(), 2);
    // The flag hides the stations without removing them: visible_bs_data() turns empty while
    // bs_data still holds both. Code that reads bs_data directly has to look at the flag itself.
    m.bs_data_clear_pending = true;
    EXPECT_TRUE(m.visible_bs_data().isEmpty());
    EXPECT_EQ(m.bs_data.size(), 2);
}

TEST(DeviceModel, PinIsTheFirstTwoKeyBytes)
{
    vantri_dev_model m;
    m.key[0] = 0x12;
    m.key[1] = 0x34;
    // The first byte is the high one: 0x12 * 256 + 0x34 = 0x1234. The other order would give
    // 0x3412.
    EXPECT_EQ(m.pin(), 0x1234);
}

TEST(StationModel, DefaultsNamedForANewStation)
{
    const bs_model b;
    EXPECT_EQ(b.bs_id, 0u);
    EXPECT_EQ(b.online_status, 0u);
    EXPECT_EQ(b.dl_status, 2u);
    EXPECT_EQ(b.temperature, -1000);
    EXPECT_EQ(b.fpga_temperature, -1000);
    EXPECT_EQ(b.timezone, QStringLiteral("Europe/Moscow"));
    // In seconds: 3 hours * 3600 = 10800. It belongs to the zone named above, so the two defaults
    // have to change together.
    EXPECT_EQ(b.timezone_offset, 10800);
    // This time starts as a valid date at the epoch, while last_hb_time starts invalid, so
    // isValid() does not tell whether a GPS time was ever stored. Validity is asserted first
    // because the seconds of an invalid QDateTime prove nothing.
    ASSERT_TRUE(b.gps_lasttime.isValid());
    EXPECT_EQ(b.gps_lasttime.toSecsSinceEpoch(), 0);
    EXPECT_FALSE(b.last_hb_time.isValid());
    EXPECT_EQ(b.ul_foreigh_access, 1);
    EXPECT_EQ(b.dl_foreigh_access, 1);
    EXPECT_FALSE(b.binary_mark);
    EXPECT_TRUE(b.apikeys.isEmpty());
    EXPECT_TRUE(b.clients.isEmpty());
}

TEST(StationModel, AssignmentReplacesRelationsAndAccessFlags)
{
    bs_model live;
    live.apikeys << QStringLiteral("key");
    live.clients.insert(QStringLiteral("key"), client_model::user);
    live.ul_foreigh_access = 0;
    live.dl_foreigh_access = 0;
    live.binary_mark = true;

    const bs_model heartbeat;
    // Assignment merges nothing: the key, the client and the changed flags give way to the
    // defaults of the right-hand side, so both access flags go from 0 back to 1. A caller that
    // wants to keep them has to save them first.
    live = heartbeat;
    EXPECT_TRUE(live.apikeys.isEmpty());
    EXPECT_TRUE(live.clients.isEmpty());
    EXPECT_EQ(live.ul_foreigh_access, 1);
    EXPECT_EQ(live.dl_foreigh_access, 1);
    EXPECT_FALSE(live.binary_mark);
}

TEST(StationModel, BandPlanWords)
{
    // Uplink and downlink map a band separately: 5 becomes 320 in one and stays 5 in the other.
    EXPECT_EQ(ul_band_freq_plan(5), 320);
    EXPECT_EQ(dl_band_freq_plan(70), 6);
    EXPECT_EQ(dl_band_freq_plan(5), 5);
    const bs_stats s;
    EXPECT_FALSE(s.ts.isValid());
    EXPECT_EQ(s.period, 0);
    EXPECT_FLOAT_EQ(s.dl_busyness, 0.0f);
}

TEST(MessageModels, DefaultsOfTheDownlinkRequest)
{
    const dlapp_model d;
    EXPECT_EQ(d.priority, 2);
    EXPECT_EQ(d.dl_phy, 63);
    EXPECT_EQ(d.flags, 0);
    EXPECT_EQ(static_cast<int>(d.status), 0);
    EXPECT_EQ(d.station_id, 0u);
    EXPECT_EQ(d.max_payload_len, 0);
    EXPECT_FALSE(d.posted_time.isValid());
}

TEST(MessageModels, DownlinkStatusTexts)
{
    struct Row {
        int status;
        const char* text;
    };
    // The status is cast from a plain number, so the table can also pass 0, which a new request
    // carries, and 3. Neither yields one of the four names.
    const Row rows[] = {{1, "dl_queued"}, {2, "dl_inprocess"}, {4, "dl_success"},
                        {5, "dl_fault"},  {0, ""},           {3, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(dl_status_text(static_cast<dlapp_model::DLAppStatus>(row.status)),
                  QString::fromLatin1(row.text));
    }
}

TEST(MessageModels, EntryTypeValuesAndNames)
{
    // Pins the numbers themselves, so inserting or reordering enumerators fails here even when the
    // names still match.
    EXPECT_EQ(static_cast<int>(EntryType::UL_Uniq), 1);
    EXPECT_EQ(static_cast<int>(EntryType::UL_Copy), 2);
    EXPECT_EQ(static_cast<int>(EntryType::ULAPP), 3);
    EXPECT_EQ(static_cast<int>(EntryType::DL), 10);
    EXPECT_EQ(static_cast<int>(EntryType::INFO), 20);
    EXPECT_EQ(toString(EntryType::UL_Copy), QStringLiteral("UL_Copy"));
    EXPECT_EQ(toString(EntryType::INFO), QStringLiteral("INFO"));
}

TEST(MessageModels, NewRecordsAreEmpty)
{
    const ultr_model u;
    EXPECT_EQ(u.generation, 0u);
    // A new record's type is 0, which is none of the entry type values checked in the test above.
    EXPECT_EQ(static_cast<int>(u.type), 0);
    EXPECT_FALSE(u.time_detected.isValid());
    EXPECT_FALSE(u.binary_mark);
    EXPECT_TRUE(u.payload.isEmpty());

    const dltr d;
    EXPECT_FLOAT_EQ(d.power, 0.0f);
    EXPECT_FALSE(d.time_outdate.isValid());
    EXPECT_EQ(d.get_model().modem_id, 0u);

    const hb_model h;
    EXPECT_EQ(h.tx_pwr, 0);
    EXPECT_FALSE(h.time_detected.isValid());
}

TEST(ClientRecords, RelationRecordTakesTheRoleOfTheDevicePair)
{
    const pub_client_dev_model r(QStringLiteral("key"), {client_model::admin, {1, 2}},
                                 {client_model::user, {7}});
    EXPECT_EQ(r.api_key, QStringLiteral("key"));
    // The two pairs carry different roles here so that the source of the role shows: it comes from
    // the first pair, and the user role of the station pair is dropped.
    EXPECT_EQ(r.role, client_model::admin);
    EXPECT_EQ(r.modem_ids, (QList<quint32>{1, 2}));
    EXPECT_EQ(r.station_ids, QList<quint32>{7});

    const pub_client_dev_model empty;
    EXPECT_TRUE(empty.api_key.isEmpty());
    EXPECT_TRUE(empty.modem_ids.isEmpty());
    EXPECT_TRUE(empty.station_ids.isEmpty());
    EXPECT_EQ(empty.role, client_model::user);
}

TEST(ClientRecords, CommandCopyDetachesOnWrite)
{
    const model::command fresh;
    EXPECT_TRUE(fresh.cmd_id.isNull());
    EXPECT_TRUE(fresh.data.isNull());

    model::command source;
    source.cmd_id = QUuid::createUuid();
    source.msg_type = QStringLiteral("get_devices");
    source.data = QJsonDocument(QJsonObject{{QStringLiteral("limit"), 10}});

    model::command copy = source;
    // object() returns the JSON object by value, so the insert changes only this local. The copy
    // sees 20 after setObject() puts the object back, and the source keeps 10.
    QJsonObject changed = copy.data.object();
    changed.insert(QStringLiteral("limit"), 20);
    copy.data.setObject(changed);
    copy.msg_type += QStringLiteral("_x");

    EXPECT_EQ(source.data.object().value(QStringLiteral("limit")).toInt(), 10);
    EXPECT_EQ(source.msg_type, QStringLiteral("get_devices"));
    EXPECT_EQ(copy.cmd_id, source.cmd_id);
}
