// Device JSON: the API's device object, device updates with their change notes, and whole
// device records from outside systems.
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <limits>
#include <gtest/gtest.h>

#include "clock.h"
#include "json_man.h"

namespace {

// Exercises JSONMan in both directions between device models and JSON. toJson writes the object,
// toJsonText writes the same as compact bytes, fromJson<vantri_dev_model> builds a new record, and
// fromJson with a device updates it in place when modem_id matches and appends notes to its
// changes field. New records and updates share many field rules, so several tests run one input
// through both. Tests whose result depends on how long ago a station was heard fix the clock at
// this second and build their times from it.
constexpr qint64 kNowSecs = 1700000000;

// Text that does not parse, or is not an object, gives an empty object, so a typo in a case would
// read like {} and not fail by itself.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

QDateTime secs(qint64 s) { return QDateTime::fromSecsSinceEpoch(s, Qt::UTC); }

// The fractions show which values are cut and which are kept: -4.7 is written as -4 and -12.9 as
// -12, but -101.5 stays. The last time is relative to kNowSecs, so it only means an age under a
// clock fixed at that second. aver_dl_rssi is left at its default, which is written as -120.
vantri_dev_model::bs_state station(quint32 id, quint32 rating, float snr, qint64 heardAgoSecs)
{
    vantri_dev_model::bs_state s;
    s.bs_id = id;
    s.rating = rating;
    s.aver_snr = snr;
    s.aver_dl_nsnr = -4.7f;
    s.f_offset = -12.9;
    s.aver_rssi = -101.5f;
    s.last_hb_ts = secs(kNowSecs - heardAgoSecs);
    return s;
}

// A device with every common key set; each test sets its own position, counters and keys.
vantri_dev_model terna4()
{
    vantri_dev_model d;
    // Written as a signed 32-bit number, so this id appears as -2.
    d.modem_id = 0xFFFFFFFE;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("TERNA4");
    d.protocol = QStringLiteral("MULTIPORT");
    d.dl_strength = -3;
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869525000;
    d.geo_prec = 30;
    d.freq_plan = 0x1008;
    d.ul_lasttime = secs(kNowSecs - 60);
    // The first two key bytes form the pin: 0xAB * 256 + 0xCD = 43981. The key itself is not
    // written.
    d.key[0] = 0xAB;
    d.key[1] = 0xCD;
    return d;
}

QList<vantri_phy_channel_t> phys(std::initializer_list<int> values)
{
    QList<vantri_phy_channel_t> out;
    for (int v : values)
        out << static_cast<vantri_phy_channel_t>(v);
    return out;
}

} // namespace

TEST(DeviceJson, WrittenObject)
{
    tarvex::FixedClockScope clock(kNowSecs * 1000);
    vantri_dev_model d = terna4();
    d.latitude = 55.75;
    d.longitude = -37.5;
    d.crypto_iter_ul = 17;
    d.crypto_iter_dl = 18;
    d.prot_model.dl_mode = vantri_mode_t::TRANSPARENT;
    d.prot_model.tx_antenna = vantri_rf_antenna_t::SMA;
    d.apikeys = {QStringLiteral("k1"), QStringLiteral("k2")};
    // Inserted in descending id order, with the higher rating on the station with the lower SNR,
    // so neither insertion order nor rating can explain the result.
    d.bs_data.insert(9, station(9, 100, 9.5f, 30));
    d.bs_data.insert(4, station(4, 200, 5.9f, 10));
    // Success is recorded at station 4 and failure at station 9, so the device-level times must be
    // gathered across stations, not read from the work station alone.
    d.bs_data[4].last_success_dl_ts = secs(kNowSecs - 100);
    d.bs_data[9].last_unsuccess_dl_ts = secs(kNowSecs - 50);

    const QJsonObject o = JSONMan::toJson(d);
    EXPECT_EQ(o.value("modem_id").toInt(), -2);
    EXPECT_EQ(o.value("vantri_ver").toInt(), 5);
    EXPECT_EQ(o.value("hw_type").toString(), QStringLiteral("TERNA4"));
    EXPECT_EQ(o.value("protocol").toString(), QStringLiteral("MULTIPORT"));
    EXPECT_EQ(o.value("dl_strength").toInt(), -3);
    // Not set above: these are defaults, as are the retries of 3, the PCB receive antenna and both
    // bit-rate lists below.
    EXPECT_EQ(o.value("ul_messages_per_ack").toInt(), 1);
    EXPECT_EQ(o.value("dl_messages_per_ack").toInt(), 1);
    EXPECT_EQ(o.value("ul_base_freq").toInt(), 868800000);
    EXPECT_EQ(o.value("dl_mode").toString(), QStringLiteral("TRANSPARENT"));
    EXPECT_EQ(o.value("dl_phy").toString(), QStringLiteral("DL_PSK_200"));
    EXPECT_EQ(o.value("ul_phy").toString(), QStringLiteral("UL_DBPSK_50_PROT_D"));
    EXPECT_EQ(o.value("dl_num_of_retries").toInt(), 3);
    EXPECT_EQ(o.value("tx_antenna").toString(), QStringLiteral("SMA"));
    EXPECT_EQ(o.value("rx_antenna").toString(), QStringLiteral("PCB"));
    EXPECT_EQ(o.value("latitude").toDouble(), 55.75);
    EXPECT_EQ(o.value("longitude").toDouble(), -37.5);
    EXPECT_EQ(o.value("geo_prec").toDouble(), 30.0);
    EXPECT_EQ(o.value("freq_plan").toInt(), 0x1008);
    EXPECT_EQ(o.value("ul_lasttime").toInt(), kNowSecs - 60);
    EXPECT_EQ(o.value("pin").toInt(), 0xAB * 256 + 0xCD);
    EXPECT_EQ(o.value("crypto_iter_ul").toInt(), 17);
    EXPECT_EQ(o.value("crypto_iter_dl").toInt(), 18);
    EXPECT_EQ(o.value("ul_bitrates").toArray(), (QJsonArray{21, 24}));
    EXPECT_EQ(o.value("dl_bitrates").toArray(), (QJsonArray{0, 1, 2, 3}));
    EXPECT_EQ(o.value("apikeys").toArray(), (QJsonArray{"k1", "k2"}));
    // By uplink SNR: station 9 (metric 9) beats station 4 (metric 5).
    EXPECT_EQ(o.value("work_bs").toInt(), 9);
    EXPECT_EQ(o.value("work_bs_aver_snr").toInt(), 9);
    EXPECT_EQ(o.value("work_bs_aver_dl_snr").toInt(), -4);
    EXPECT_EQ(o.value("last_success_dl_ts").toInt(), kNowSecs - 100);
    EXPECT_EQ(o.value("last_unsuccess_dl_ts").toInt(), kNowSecs - 50);
    EXPECT_FALSE(o.contains("key"));
    EXPECT_FALSE(o.contains("changes"));

    const QJsonArray stations = o.value("bs_data").toArray();
    ASSERT_EQ(stations.size(), 2);
    const QJsonObject first = stations[0].toObject();
    EXPECT_EQ(first.value("bs_id").toInt(), 4) << "ascending station id";
    EXPECT_EQ(first.value("rating").toInt(), 200);
    EXPECT_EQ(first.value("f_offset").toInt(), -12);
    EXPECT_EQ(first.value("aver_snr").toInt(), 5);
    EXPECT_EQ(first.value("aver_rssi").toDouble(), -101.5);
    EXPECT_EQ(first.value("aver_dl_rssi").toDouble(), -120.0);
    EXPECT_EQ(first.value("aver_dl_nsnr").toInt(), -4);
    EXPECT_EQ(first.value("last_hb_ts").toInt(), kNowSecs - 10);
    EXPECT_EQ(first.value("last_success_dl_ts").toInt(), kNowSecs - 100);
    EXPECT_EQ(first.value("last_unsuccess_dl_ts").toInt(), 0) << "never: 0";
}

TEST(DeviceJson, WrittenCases)
{
    tarvex::FixedClockScope clock(kNowSecs * 1000);
    using Setup = std::function<void(vantri_dev_model&)>;
    using Check = std::function<void(const QJsonObject&)>;
    struct Case { const char* name; Setup setup; Check check; };
    // Crypto iterators are written for revisions above 4, and -1 passes as it would in an unsigned
    // comparison, being 4294967295 there. The station age is 259200 minutes plus one second:
    // 259200 * 60 = 15552000 s is 180 days, so one second more takes the station out of the
    // choice.
    const Case cases[] = {
        {"mode 7 is INVALID", [](vantri_dev_model& d) { d.prot_model.dl_mode = static_cast<vantri_mode_t>(7); },
         [](const QJsonObject& o) { EXPECT_EQ(o.value("dl_mode").toString(), QStringLiteral("INVALID")); }},
        {"negative mode is INVALID", [](vantri_dev_model& d) { d.prot_model.dl_mode = static_cast<vantri_mode_t>(-1); },
         [](const QJsonObject& o) { EXPECT_EQ(o.value("dl_mode").toString(), QStringLiteral("INVALID")); }},
        {"no key: no pin", [](vantri_dev_model& d) { d.no_key = true; },
         [](const QJsonObject& o) { EXPECT_FALSE(o.contains("pin")); }},
        {"pin of bytes FF FF", [](vantri_dev_model& d) { d.key[0] = 0xFF; d.key[1] = 0xFF; },
         [](const QJsonObject& o) { EXPECT_EQ(o.value("pin").toInt(), 65535); }},
        {"revision 4 has no crypto iterators", [](vantri_dev_model& d) { d.vantri_ver = 4; },
         [](const QJsonObject& o) { EXPECT_FALSE(o.contains("crypto_iter_ul") || o.contains("crypto_iter_dl")); }},
        {"negative revision counts as above 4", [](vantri_dev_model& d) { d.vantri_ver = -1; },
         [](const QJsonObject& o) { EXPECT_TRUE(o.contains("crypto_iter_ul") && o.contains("crypto_iter_dl")); }},
        {"stations not heard for 180 days: no work station",
         [](vantri_dev_model& d) { d.bs_data.insert(3, station(3, 1, 20.0f, 259200LL * 60 + 1)); },
         [](const QJsonObject& o) {
             EXPECT_EQ(o.value("work_bs").toInt(), 0);
             EXPECT_EQ(o.value("work_bs_aver_snr").toInt(), 0);
             EXPECT_EQ(o.value("work_bs_aver_dl_snr").toInt(), 0);
             // The station that is too old to be chosen is still listed in bs_data.
             EXPECT_EQ(o.value("bs_data").toArray().size(), 1);
         }},
        {"a clear pending hides stations but not the work station",
         [](vantri_dev_model& d) {
             d.bs_data.insert(3, station(3, 1, 20.0f, 5));
             d.bs_data_clear_pending = true;
         },
         [](const QJsonObject& o) {
             // The choice of work station does not look at the pending flag; only the list is
             // emptied in the output.
             EXPECT_EQ(o.value("work_bs").toInt(), 3);
             EXPECT_TRUE(o.value("bs_data").toArray().isEmpty());
         }},
        {"never heard: times 0", [](vantri_dev_model&) {},
         [](const QJsonObject& o) {
             // The -1 is returned for a missing key, so this proves that a 0 is written.
             EXPECT_EQ(o.value("ul_lasttime").toInt(-1), 0);
             EXPECT_EQ(o.value("last_success_dl_ts").toInt(-1), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantri_dev_model d;
        c.setup(d);
        c.check(JSONMan::toJson(d));
    }
}

TEST(DeviceJson, NewDeviceRecord)
{
    using Check = std::function<void(const vantri_dev_model&)>;
    struct Case { const char* name; const char* json; Check check; };
    // The decoded length decides about a key: fewer than 8 bytes mean no key, a shorter one than
    // 32 is padded with zeros, and anything beyond 32 is dropped. Characters that are not hex
    // digits are skipped, so the colons leave exactly 8 bytes. Some fields are read whether
    // present or not and fall to 0, others keep their default when absent.
    const Case cases[] = {
        {"everything", R"({"modem_id":-2147483648,"vantri_ver":5,"hw_type":"T","protocol":"P","dl_strength":-2,
            "ul_messages_per_ack":4,"dl_messages_per_ack":5,"ul_base_freq":1,"dl_base_freq":2,"dl_mode":"CRX",
            "dl_phy":"DL_PSK_500","ul_phy":"UL_PSK_200","dl_num_of_retries":6,"freq_plan":4104,"ul_lasttime":1700000000,
            "tx_antenna":"SMA","rx_antenna":"SMA","key":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
            "crypto_iter_ul":7,"crypto_iter_dl":8,"ul_bitrates":[24],"dl_bitrates":[1,2]})",
         [](const vantri_dev_model& d) {
             // The signed form -2147483648 plus 2^32 gives 2147483648, the same 32 bits read as
             // unsigned.
             EXPECT_EQ(d.modem_id, 2147483648u);
             EXPECT_EQ(d.vantri_ver, 5);
             EXPECT_EQ(d.hw_type, QStringLiteral("T"));
             EXPECT_EQ(d.protocol, QStringLiteral("P"));
             EXPECT_EQ(d.dl_strength, -2);
             EXPECT_EQ(d.prot_model.ul_messages_per_ack, 4);
             EXPECT_EQ(d.prot_model.dl_messages_per_ack, 5);
             EXPECT_EQ(d.ul_base_freq, 1);
             EXPECT_EQ(d.dl_base_freq, 2);
             EXPECT_EQ(d.prot_model.dl_mode, vantri_mode_t::CRX);
             EXPECT_EQ(d.prot_model.dl_phy, DL_PSK_500);
             EXPECT_EQ(d.prot_model.ul_phy, UL_PSK_200);
             EXPECT_EQ(d.prot_model.dl_num_of_retries, 6);
             EXPECT_EQ(d.freq_plan, 4104);
             EXPECT_EQ(d.ul_lasttime.toSecsSinceEpoch(), 1700000000);
             EXPECT_EQ(d.prot_model.tx_antenna, vantri_rf_antenna_t::SMA);
             EXPECT_EQ(d.prot_model.rx_antenna, vantri_rf_antenna_t::SMA);
             EXPECT_FALSE(d.no_key);
             for (int i = 0; i < 32; ++i)
                 EXPECT_EQ(d.key[size_t(i)], i);
             EXPECT_EQ(d.crypto_iter_ul, 7u);
             EXPECT_EQ(d.crypto_iter_dl, 8u);
             EXPECT_EQ(d.prot_model.ul_bitrates, phys({24}));
             EXPECT_EQ(d.prot_model.dl_bitrates, phys({1, 2}));
             EXPECT_FALSE(d.key_ctx_ready);
         }},
        {"empty object: defaults where kept, 0 where read", "{}",
         [](const vantri_dev_model& d) {
             EXPECT_TRUE(d.no_key);
             EXPECT_EQ(d.prot_model.dl_num_of_retries, 0) << "read whether present or not";
             EXPECT_EQ(d.prot_model.ul_messages_per_ack, 1);
             EXPECT_EQ(d.prot_model.dl_messages_per_ack, 1);
             EXPECT_EQ(d.prot_model.ul_phy, UL_DBPSK_50_PROT_D);
             EXPECT_EQ(d.prot_model.ul_bitrates, phys({21, 24}));
             EXPECT_EQ(d.prot_model.dl_bitrates, phys({0, 1, 2, 3}));
             EXPECT_FALSE(d.ul_lasttime.isValid());
         }},
        {"ul_messages_per_ack alone zeroes the downlink count", R"({"ul_messages_per_ack":3})",
         [](const vantri_dev_model& d) {
             // The two counts are read as a pair once ul_messages_per_ack is present; the missing
             // one then becomes 0, although its default is 1.
             EXPECT_EQ(d.prot_model.ul_messages_per_ack, 3);
             EXPECT_EQ(d.prot_model.dl_messages_per_ack, 0);
         }},
        {"tx antenna without rx", R"({"tx_antenna":"SMA"})",
         [](const vantri_dev_model& d) {
             EXPECT_EQ(d.prot_model.tx_antenna, vantri_rf_antenna_t::SMA);
             EXPECT_EQ(d.prot_model.rx_antenna, vantri_rf_antenna_t::PCB);
         }},
        {"7-byte key means no key", R"({"key":"01020304050607"})",
         [](const vantri_dev_model& d) { EXPECT_TRUE(d.no_key); }},
        {"8-byte key with junk characters; the rest is zero", R"({"key":"01:02:03:04:05:06:07:ff"})",
         [](const vantri_dev_model& d) {
             EXPECT_FALSE(d.no_key);
             EXPECT_EQ(d.key[7], 0xFF);
             for (int i = 8; i < 32; ++i)
                 EXPECT_EQ(d.key[size_t(i)], 0);
         }},
        {"key longer than 32 bytes keeps the first 32", R"({"key":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01"})",
         [](const vantri_dev_model& d) {
             EXPECT_EQ(d.key[31], 0xFF);
             EXPECT_FALSE(d.no_key);
         }},
        {"empty bit-rate array keeps the default", R"({"ul_bitrates":[]})",
         [](const vantri_dev_model& d) { EXPECT_EQ(d.prot_model.ul_bitrates, phys({21, 24})); }},
        {"unknown names read 0", R"({"dl_mode":"TRANSPARRENT","dl_phy":"nope","ul_phy":"OSC_CAL"})",
         [](const vantri_dev_model& d) {
             // A name that is not recognised becomes value 0 of its type, so ul_phy turns into
             // DL_PSK_200 and not into its uplink default. INVALID and UNKNOWN are different: they
             // keep the field, as a later test shows.
             EXPECT_EQ(d.prot_model.dl_mode, vantri_mode_t::NRX);
             EXPECT_EQ(d.prot_model.dl_phy, DL_PSK_200);
             EXPECT_EQ(d.prot_model.ul_phy, DL_PSK_200);
         }},
        {"mode TRANSPARENT", R"({"dl_mode":"TRANSPARENT"})",
         [](const vantri_dev_model& d) { EXPECT_EQ(d.prot_model.dl_mode, vantri_mode_t::TRANSPARENT); }},
        {"strings for numbers read 0; an id by the one id rule, decimal digits too",
         R"({"modem_id":"5","vantri_ver":"5"})",
         [](const vantri_dev_model& d) {
             // The modem id accepts decimal digits in a string; vantri_ver does not and reads 0.
             EXPECT_EQ(d.modem_id, 5u);
             EXPECT_EQ(d.vantri_ver, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(JSONMan::fromJson<vantri_dev_model>(obj(c.json)));
    }
}

TEST(DeviceJson, UpdateOfAnotherDeviceChangesNothing)
{
    vantri_dev_model d;
    d.modem_id = 5;
    // The id decides before anything is applied: 6 is not 5, so not even a note is left.
    JSONMan::fromJson(obj(R"({"modem_id":6,"hw_type":"X","vantri_ver":9})"), d);
    EXPECT_TRUE(d.hw_type.isEmpty());
    EXPECT_EQ(d.vantri_ver, 0);
    EXPECT_TRUE(d.changes.isEmpty());
    // Without an id the update is for device 0, so it would apply only to a device whose modem_id
    // is 0.
    JSONMan::fromJson(obj(R"({"hw_type":"X"})"), d);
    EXPECT_TRUE(d.hw_type.isEmpty()) << "a missing modem_id reads 0";
}

TEST(DeviceJson, UpdateNotes)
{
    using Check = std::function<void(const vantri_dev_model&)>;
    struct Case { const char* name; const char* json; const char* notes; Check check; };
    // Notes come in a fixed order whatever the order of the keys in the input, each with a leading
    // space. A phy note repeats the given text, so bogus is noted while DL_PSK_200 is stored, and
    // retries of -1 are noted unsigned as 4294967295. A mode note follows the stored mode instead:
    // TRANSPARRENT gives NRX, and TRANSPARENT is logged in a spelling the reader does not accept.
    const Case cases[] = {
        {"every noted key in table order",
         R"({"modem_id":5,"ul_bitrates":[24,21],"ul_phy":"UL_PSK_500","crypto_iter_dl":2,"crypto_iter_ul":1,"key":"00",
             "rx_antenna":"SMA","tx_antenna":"PCB","dl_num_of_retries":-1,"dl_phy":"DL_PSK_5000","dl_mode":"CRX",
             "dl_base_freq":2,"ul_base_freq":1,"dl_messages_per_ack":3,"ul_messages_per_ack":2,"dl_strength":-7,
             "protocol":"P","hw_type":"H","vantri_ver":6,"freq_plan":3,"ul_lasttime":10,"dl_bitrates":[]})",
         " VANTRIVer:6 HWType:H Prot:P DLPow:-7 ULMessagesPerAck:2 DLMessagesPerAck:3 ULBaseFreq:1 DLBaseFreq:2"
         " DLMode:CRX DLPhy:DL_PSK_5000 DLNumOfRetries:4294967295 TX_Antenna:PCB RX_Antenna:SMA KEYChanged"
         " crypto_iter_ul:1 crypto_iter_dl:2 ULPhy:UL_PSK_500 ULBitrates:[24 21 ] DLBitrates:[]",
         [](const vantri_dev_model& d) {
             EXPECT_EQ(d.vantri_ver, 6);
             EXPECT_EQ(d.prot_model.dl_num_of_retries, -1);
             // freq_plan and ul_lasttime are applied without leaving a note.
             EXPECT_EQ(d.freq_plan, 3);
             EXPECT_EQ(d.ul_lasttime.toSecsSinceEpoch(), 10);
             EXPECT_EQ(d.prot_model.ul_bitrates, phys({24, 21}));
             // An empty list is noted as [] yet leaves the default list in place.
             EXPECT_EQ(d.prot_model.dl_bitrates, phys({0, 1, 2, 3}));
             // One byte is too short for a key, so the device ends without one, but the note still
             // says KEYChanged.
             EXPECT_TRUE(d.no_key);
             EXPECT_EQ(d.prot_model.ul_phy, UL_PSK_500);
         }},
        {"TRANSPARRENT is not a mode: NRX", R"({"modem_id":5,"dl_mode":"TRANSPARRENT"})", " DLMode:NRX",
         [](const vantri_dev_model& d) { EXPECT_EQ(d.prot_model.dl_mode, vantri_mode_t::NRX); }},
        {"TRANSPARENT is noted with the log spelling", R"({"modem_id":5,"dl_mode":"TRANSPARENT"})",
         " DLMode:TRANSPARRENT",
         [](const vantri_dev_model& d) { EXPECT_EQ(d.prot_model.dl_mode, vantri_mode_t::TRANSPARENT); }},
        {"one iterator only", R"({"modem_id":5,"crypto_iter_dl":77})", " crypto_iter_dl:77",
         [](const vantri_dev_model& d) {
             // The iterators are independent: the absent one keeps the 11 set before the update.
             EXPECT_EQ(d.crypto_iter_dl, 77u);
             EXPECT_EQ(d.crypto_iter_ul, 11u);
         }},
        {"phy notes keep the given text", R"({"modem_id":5,"dl_phy":"bogus"})", " DLPhy:bogus",
         [](const vantri_dev_model& d) { EXPECT_EQ(d.prot_model.dl_phy, DL_PSK_200); }},
        {"short key: zeros after the decoded bytes, never the old key",
         R"({"modem_id":5,"key":"a1a2a3a4a5a6a7a8a9"})", " KEYChanged",
         [](const vantri_dev_model& d) {
             EXPECT_FALSE(d.no_key);
             EXPECT_EQ(d.key[8], 0xA9);
             // Every byte was 0x55 before the update, so a zero here proves that the tail was
             // cleared.
             for (int i = 9; i < 32; ++i)
                 EXPECT_EQ(d.key[size_t(i)], 0) << i;
         }},
        {"modem_id alone changes nothing", R"({"modem_id":5})", "",
         [](const vantri_dev_model& d) { EXPECT_EQ(d.hw_type, QStringLiteral("old")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantri_dev_model d;
        d.modem_id = 5;
        d.hw_type = QStringLiteral("old");
        d.crypto_iter_ul = 11;
        d.key.fill(0x55);
        // Notes are appended to what is already there; the field is not reset by an update.
        d.changes = QStringLiteral("before");
        JSONMan::fromJson(obj(c.json), d);
        EXPECT_EQ(d.changes, QStringLiteral("before") + QLatin1String(c.notes));
        c.check(d);
    }
}

// A device written back as a read shows it keeps what the read could not name: a mode outside
// 0-4 ("INVALID") and a phy that is no packet phy ("UNKNOWN") stay as they are, unnoted, in the
// update and leave the defaults in a new record (they used to become NRX and DL_PSK_200).
TEST(DeviceJson, ANameForNoValueKeepsTheField)
{
    vantri_dev_model d;
    d.modem_id = 5;
    // None of these three values has a name the writer knows, so the object shows INVALID and
    // UNKNOWN in their place.
    d.prot_model.dl_mode = static_cast<vantri_mode_t>(7);
    d.prot_model.dl_phy = UL_CARRIER;
    d.prot_model.ul_phy = OSC_CAL;
    const QJsonObject shown = JSONMan::toJson(d);
    ASSERT_EQ(shown.value("dl_mode"), QJsonValue("INVALID"));
    ASSERT_EQ(shown.value("dl_phy"), QJsonValue("UNKNOWN"));
    ASSERT_EQ(shown.value("ul_phy"), QJsonValue("UNKNOWN"));
    // The device's own output is fed back as an update; its modem_id matches, so the other fields
    // are applied and noted. The check below therefore looks for three particular notes and not
    // for empty changes.
    JSONMan::fromJson(shown, d);
    EXPECT_EQ(d.prot_model.dl_mode, static_cast<vantri_mode_t>(7));
    EXPECT_EQ(d.prot_model.dl_phy, UL_CARRIER);
    EXPECT_EQ(d.prot_model.ul_phy, OSC_CAL);
    EXPECT_FALSE(d.changes.contains("DLMode") || d.changes.contains("DLPhy") || d.changes.contains("ULPhy"))
        << d.changes.toStdString();

    const vantri_dev_model fresh =
        JSONMan::fromJson<vantri_dev_model>(obj(R"({"dl_mode":"INVALID","dl_phy":"UNKNOWN","ul_phy":"UNKNOWN"})"));
    EXPECT_EQ(fresh.prot_model.dl_mode, vantri_dev_model().prot_model.dl_mode);
    EXPECT_EQ(fresh.prot_model.dl_phy, vantri_dev_model().prot_model.dl_phy);
    EXPECT_EQ(fresh.prot_model.ul_phy, UL_DBPSK_50_PROT_D);
}

// A phy list holds channels the network has, no more of them than there are: any other array
// (a phy that is none, or millions of numbers) is no phy list, and the device keeps the list
// it had, in both forms; an update notes only a list it took.
TEST(DeviceJson, APhyListHoldsAtMostEveryChannelAndChannelsOnly)
{
    // These are 28 channels: 0-3, 10-17, 20-33, 50 and 51. The reader's limit is this count, so a
    // channel added to the network has to be added here as well.
    QJsonArray everyChannel;
    for (int v : {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
                  50, 51})
        everyChannel.append(v);
    QJsonArray oneMore = everyChannel;
    // 21 is a valid channel, so its value is no ground for refusal; the length of 29 exceeds the
    // 28 channels.
    oneMore.append(21);
    QJsonArray millions;
    for (int i = 0; i < 3000000; ++i)
        millions.append(21);

    struct Case {
        const char* name;
        QJsonArray list;
        bool taken;
    };
    // One bad element refuses the list as a whole: {24, 4} does not become {24}. Values in the
    // gaps count as bad too, such as 4 between 3 and 10.
    const Case cases[] = {
        {"every channel once", everyChannel, true},
        {"one element more than there are channels", oneMore, false},
        {"three million numbers", millions, false},
        {"4 is no channel", QJsonArray{24, 4}, false},
        {"-1 is no channel", QJsonArray{-1}, false},
        {"52 is no channel", QJsonArray{21, 52}, false},
        {"a fraction is no channel", QJsonArray{21.5}, false},
        {"a text reads as phy 0, as before", QJsonArray{"24"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<vantri_phy_channel_t> read;
        // Builds the expected list by the reader's rule: a number is itself, anything else is phy
        // 0. Hence the text 24 is taken as {0}, not {24}.
        for (const QJsonValue v : c.list)
            read.append(static_cast<vantri_phy_channel_t>(v.isDouble() ? v.toInt() : 0));

        // Both lists get the same input because the rule does not depend on direction; a refused
        // one leaves each field its own default.
        const vantri_dev_model fresh =
            JSONMan::fromJson<vantri_dev_model>(QJsonObject{{"ul_bitrates", c.list}, {"dl_bitrates", c.list}});
        EXPECT_EQ(fresh.prot_model.ul_bitrates, c.taken ? read : phys({21, 24}));
        EXPECT_EQ(fresh.prot_model.dl_bitrates, c.taken ? read : phys({0, 1, 2, 3}));

        vantri_dev_model d;
        d.modem_id = 5;
        // Differs from the default {21, 24}, so a kept list can be told from one reset to the
        // default.
        d.prot_model.ul_bitrates = phys({24});
        JSONMan::fromJson(QJsonObject{{"modem_id", 5}, {"ul_bitrates", c.list}}, d);
        EXPECT_EQ(d.prot_model.ul_bitrates, c.taken ? read : phys({24}));
        if (c.taken)
            EXPECT_TRUE(d.changes.startsWith(" ULBitrates:[")) << d.changes.toStdString();
        else
            EXPECT_EQ(d.changes, QString()) << "a list not taken is not noted";
    }
}

// A modem id is read in either of its forms: the signed one the server writes and the
// unsigned one, so that an update names the device its reader looked up.
TEST(DeviceJson, AModemIdReadsInEitherForm)
{
    struct Case {
        const char* name;
        QJsonValue id;
        quint32 read;
    };
    // Adding 2^32 to -2 gives 4294967294, so both forms name the same device. The larger ids are
    // written as doubles since they do not fit an int. Numbers that are no id read as 0; a
    // fraction is not cut to 5.
    const Case cases[] = {
        {"unsigned", 4294967294.0, 0xFFFFFFFEu},
        {"signed", -2, 0xFFFFFFFEu},
        {"2^31", 2147483648.0, 0x80000000u},
        {"2^32 is no id", 4294967296.0, 0},
        {"a fraction is no id", 5.5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JSONMan::fromJson<vantri_dev_model>(QJsonObject{{"modem_id", c.id}}).modem_id, c.read) << c.name;
        vantri_dev_model d;
        // The device gets the id that the record reader is expected to find, 0 included, so the
        // update applies only if both readers interpret the number alike.
        d.modem_id = c.read;
        d.hw_type = QStringLiteral("old");
        JSONMan::fromJson(QJsonObject{{"modem_id", c.id}, {"hw_type", "new"}}, d);
        EXPECT_EQ(d.hw_type, QStringLiteral("new")) << c.name << ": the update applies to the device read";
    }
}

// The device list writes its objects as text without the document model: every device must
// come out as the compact text Qt writes for the device's object, byte for byte.
TEST(DeviceJson, TextIsQtsCompactTextOfTheObject)
{
    // The work station depends on the current time, so both writers must see the same second.
    tarvex::FixedClockScope clock(kNowSecs * 1000);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto full = [] {
        vantri_dev_model d = terna4();
        d.latitude = 55.751244;
        d.longitude = -37.618423;
        d.crypto_iter_ul = 0xFFFFF;
        d.crypto_iter_dl = 0xFFFFFFFF;
        d.apikeys = {QStringLiteral("k1"), QStringLiteral("k\"2\\")};
        // Inserted as 3, 1, 2; the list has to come out by ascending id. The SNR rises with the
        // id, to 12.9 for station 3, which makes it the work station.
        for (quint32 id : {3u, 1u, 2u})
            d.bs_data.insert(id, station(id, 100 + id, 9.9f + float(id), 60 * id));
        return d;
    };
    struct Case {
        const char* name;
        std::function<void(vantri_dev_model&)> change;
    };
    const Case cases[] = {
        {"every key", [](vantri_dev_model&) {}},
        {"the default device", [](vantri_dev_model& d) { d = vantri_dev_model(); }},
        {"no key, no crypto iterators",
         [](vantri_dev_model& d) {
             d.no_key = true;
             d.vantri_ver = 4;
         }},
        {"a revision above 2^31 counts as ciphered", [](vantri_dev_model& d) { d.vantri_ver = -1; }},
        {"stations being cleared", [](vantri_dev_model& d) { d.bs_data_clear_pending = true; }},
        {"empty lists",
         [](vantri_dev_model& d) {
             d.apikeys.clear();
             d.bs_data.clear();
             d.prot_model.ul_bitrates.clear();
             d.prot_model.dl_bitrates.clear();
         }},
        {"extreme integers",
         [](vantri_dev_model& d) {
             d.modem_id = 0x80000000;
             d.dl_strength = std::numeric_limits<qint32>::min();
             d.ul_base_freq = std::numeric_limits<qint32>::max();
             d.freq_plan = 0xFFFF;
             d.prot_model.dl_mode = static_cast<vantri_mode_t>(7);
             d.prot_model.ul_phy = static_cast<vantri_phy_channel_t>(250);
             d.ul_lasttime = QDateTime();
         }},
        {"every double form",
         [&](vantri_dev_model& d) {
             // Negative zero, a number as large as 1e21 and the smallest positive double are edge
             // cases of number formatting, and their text must match Qt's.
             d.latitude = -0.0;
             d.longitude = 1e21;
             d.geo_prec = 4.9e-324;
             auto& s = d.bs_data[1];
             s.aver_rssi = -0.0f;
             s.aver_dl_rssi = std::numeric_limits<float>::max();
             s.f_offset = 1e300;
             // JSON has no form for NaN or infinity, and Qt writes null for them.
             d.bs_data[2].aver_rssi = float(nan);
             d.bs_data[3].aver_dl_rssi = float(-inf);
         }},
        {"more double forms",
         [&](vantri_dev_model& d) {
             d.latitude = nan;
             d.longitude = inf;
             d.geo_prec = 0.1;
             d.bs_data[1].aver_rssi = 1e-7f;
         }},
        {"texts that need escapes or are not ASCII",
         [](vantri_dev_model& d) {
             // The four-byte UTF-8 sequence becomes a surrogate pair in the QString and has to be
             // joined again on output.
             d.hw_type = QString::fromUtf8("Zähler №5 ✓ \xF0\x9F\x93\xA1");
             // Tab and newline have short escapes, 0x01 and 0x1f need the numeric form, and 0x7f
             // may stand as it is.
             d.protocol = QString::fromUtf8("tab\there\nnl\x01\x1f\x7f\"q\"");
             // A null string, half of a surrogate pair with no partner, and a slash, which JSON
             // allows both plain and escaped, so the text has to follow Qt's choice.
             d.apikeys = {QString(), QString(QChar(0xD800)), QStringLiteral("/")};
         }},
    };
    for (const Case& c : cases) {
        vantri_dev_model d = full();
        c.change(d);
        // The object form is the reference, so a key added to toJson must also be written by
        // toJsonText, at its sorted place, or this comparison fails.
        EXPECT_EQ(JSONMan::toJsonText<vantri_dev_model>(d),
                  QJsonDocument(JSONMan::toJson<vantri_dev_model>(d)).toJson(QJsonDocument::Compact))
            << c.name;
    }
}
