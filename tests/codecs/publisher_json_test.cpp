// What leaves the server for other systems: the device publisher's device and station
// records, client relations, and the statistics answer.
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <gtest/gtest.h>

#include "json_man.h"
#include "publisher_views.h"
#include "stat_data.h"

namespace {
// Fills internal models, passes them through their publisher views where there is one, and
// compares what JSONMan::toJson writes with expected JSON. Client relations are also read back
// with fromJson, and statistics are written straight from their own structure. Expected text is
// parsed into an object first, so key order and spacing do not matter, but a missing or extra key
// does. Text that does not parse would give an empty object, so a typing slip in an expected
// literal shows up as a mismatch.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
}

TEST(PublisherJson, DeviceView)
{
    vantri_dev_model d;
    // Ids leave as signed 32-bit numbers: 0x80000000 is 2147483648 unsigned and is written as
    // -2147483648.
    d.modem_id = 0x80000000u;
    d.hw_type = QStringLiteral("TERNA4");
    d.protocol = QStringLiteral("P");
    d.vantri_ver = 0;
    d.dl_strength = -1;
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869525000;
    // Written in decimal: 0x1008 is 4096 + 8 = 4104.
    d.freq_plan = 0x1008;
    d.crypto_iter_ul = 3;
    d.crypto_iter_dl = 4;
    d.ul_lasttime = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    // The mode forced from the number 5 is written as the word INVALID; the key is not left out.
    d.prot_model.dl_mode = static_cast<vantri_mode_t>(5);
    d.prot_model.rx_antenna = vantri_rf_antenna_t::SMA;
    // Every byte differs, from 0xA0 to 0xBF, so a swapped or dropped byte would show in the 64 hex
    // digits expected below.
    for (int i = 0; i < 32; ++i)
        d.key[size_t(i)] = quint8(0xA0 + i);
    // The latitude and the API keys are set here but absent from the expected object, which proves
    // that the view keeps them back.
    d.latitude = 5;
    d.apikeys = {QStringLiteral("k")};

    const pub_device_model view(d);
    EXPECT_EQ(view.man_type, QStringLiteral("Zelkor"));
    const QJsonObject o = JSONMan::toJson(view);
    // Keys with no assignment above, such as dl_phy or dl_num_of_retries, show defaults. The
    // bitrate lists hold numbers here, whereas the station object writes names.
    const QJsonObject expected = obj(R"({"modem_id":-2147483648,"hw_type":"TERNA4","protocol":"P","man_type":"Zelkor",
        "vantri_ver":0,"dl_strength":-1,"dl_phy":"DL_PSK_200","ul_phy":"UL_DBPSK_50_PROT_D","ul_base_freq":868800000,
        "dl_base_freq":869525000,"dl_mode":"INVALID","dl_num_of_retries":3,"tx_antenna":"PCB","rx_antenna":"SMA",
        "key":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF",
        "crypto_iter_ul":3,"crypto_iter_dl":4,"freq_plan":4104,"ul_lasttime":1700000000,
        "ul_bitrates":[21,24],"dl_bitrates":[0,1,2,3]})");
    EXPECT_EQ(o, expected) << QJsonDocument(o).toJson().toStdString();

    // Without a key the field disappears; it is not written as an empty string.
    d.no_key = true;
    EXPECT_FALSE(JSONMan::toJson(pub_device_model(d)).contains("key"));
}

TEST(PublisherJson, StationView)
{
    bs_model s;
    s.bs_id = 12;
    s.address = QStringLiteral("a");
    s.comment = QStringLiteral("c");
    s.dl_foreigh_access = 0;
    // Set only to show that the view leaves it out: the expected object has no temperature.
    s.temperature = 20;
    const QJsonObject o = JSONMan::toJson(pub_bs_model(s));
    const QJsonObject expected = obj(R"({"bs_id":12,"timezone_offset":10800,"timezone":"Europe/Moscow",
        "latitude":0.0,"longitude":0.0,"address":"a","comment":"c","ul_foreigh_access":1,"dl_foreigh_access":0})");
    EXPECT_EQ(o, expected) << QJsonDocument(o).toJson().toStdString();
    // The full station object differs here: it writes null for a position this close to zero.
    EXPECT_TRUE(o.value("latitude").isDouble()) << "the view writes 0.0, never null";
}

TEST(PublisherJson, ClientRelationWritten)
{
    struct Case { const char* name; pub_client_dev_model relation; const char* json; };
    // The first pair supplies the role and the modem ids, the second only the station ids. Ids are
    // written signed, so 4000000000 becomes 4000000000 - 4294967296 = -294967296.
    const Case cases[] = {
        {"user with devices, no stations",
         pub_client_dev_model(QStringLiteral("key1"), {client_model::user, {7, 9}}, {client_model::admin, {}}),
         R"({"api_key":"key1","role":"user","modem_ids":[7,9],"station_ids":[]})"},
        {"admin with stations; the station pair's role is not kept",
         pub_client_dev_model(QStringLiteral("key2"), {client_model::admin, {}}, {client_model::user, {4000000000u}}),
         R"({"api_key":"key2","role":"admin","modem_ids":[],"station_ids":[-294967296]})"},
        {"unknown role: no role key",
         pub_client_dev_model(QStringLiteral("k"), {static_cast<client_model::Role>(7), {1}}, {client_model::user, {}}),
         R"({"api_key":"k","modem_ids":[1],"station_ids":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JSONMan::toJson(c.relation), obj(c.json));
    }
}

TEST(PublisherJson, ClientRelationRead)
{
    using Check = std::function<void(const pub_client_dev_model&)>;
    struct Case { const char* name; const char* json; Check check; };
    // An entry that names no id becomes 0 and keeps its place: the five inputs of the first case,
    // with 4.5 among them, give five ids. The modem_id of an uplink is read more strictly, since a
    // string of digits gives 0 there.
    const Case cases[] = {
        {"admin", R"({"api_key":"k","role":"admin","modem_ids":[1,-2147483648,"3",4.5,4294967294],"station_ids":[9]})",
         [](const pub_client_dev_model& r) {
             EXPECT_EQ(r.api_key, QStringLiteral("k"));
             EXPECT_EQ(r.role, client_model::admin);
             // Ids by the one id rule: decimal digits name an id too, a fraction none.
             EXPECT_EQ(r.modem_ids, (QList<quint32>{1u, 2147483648u, 3u, 0u, 4294967294u}));
             EXPECT_EQ(r.station_ids, QList<quint32>{9u});
         }},
        {"user", R"({"role":"user"})",
         [](const pub_client_dev_model& r) {
             EXPECT_EQ(r.role, client_model::user);
             EXPECT_TRUE(r.api_key.isEmpty());
             EXPECT_TRUE(r.modem_ids.isEmpty());
         }},
        {"role with a capital letter is not set", R"({"role":"Admin","api_key":5,"modem_ids":{"a":1}})",
         [](const pub_client_dev_model& r) {
             // Compared with a default-constructed relation, so the test holds whatever the
             // default role is.
             EXPECT_EQ(r.role, pub_client_dev_model().role);
             EXPECT_TRUE(r.api_key.isEmpty());
             EXPECT_TRUE(r.modem_ids.isEmpty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(JSONMan::fromJson<pub_client_dev_model>(obj(c.json)));
    }
}

TEST(PublisherJson, Statistics)
{
    // The counters are all different, so two fields swapped in the writer cannot cancel out.
    StatData s;
    s.ulMessPerSec = 2.5;
    s.ulMessLastHour = 1;
    s.ulMessLast24Hour = 2;
    s.ulAppMessPerSec = 0.25;
    s.ulAppMessLastHour = 3;
    s.ulAppMessLast24Hour = 4;
    s.dlMessPerSec = 0.5;
    s.dlMessLastHour = 5;
    s.dlMessLast24Hour = 6;
    s.dlAppMessLastHour = 7;
    s.dlAppMessLast24Hour = 8;
    s.bsOnline = 9;
    s.modemsLastHour = 10;
    s.modemsLast24Hour = 11;
    s.successRateOfDlAppDelivery = 12.5f;
    // Computed in float on purpose: widening the result to double gives 33.333335876464844, while
    // the same sum in double would give about 33.333333333333336.
    s.successRateOfDlAppDelivery_daily = float(1) / float(3) * 100.0f;
    s.runnedTime = QStringLiteral("days: 1 hours: 2 minutes: 3 seconds: 4");
    s.TelecomVersion = QStringLiteral("2.7.9");

    const QJsonObject o = JSONMan::toJson(s);
    // The 16 keys compared in the loop below plus the two success rates make 18, so together the
    // checks also rule out any further key.
    EXPECT_EQ(o.size(), 18);
    EXPECT_EQ(o.value("successRateOfDlAppDelivery").toDouble(), 12.5);
    EXPECT_EQ(o.value("successRateOfDlAppDelivery_daily").toDouble(), 33.333335876464844) << "float widened";
    const QJsonObject rest = obj(R"({"ulMessPerSec":2.5,"ulMessLastHour":1,"ulMessLast24Hour":2,"ulAppMessPerSec":0.25,
        "ulAppMessLastHour":3,"ulAppMessLast24Hour":4,"dlMessPerSec":0.5,"dlMessLastHour":5,"dlMessLast24Hour":6,
        "dlAppMessLastHour":7,"dlAppMessLast24Hour":8,"bsOnline":9,"modemsLastHour":10,"modemsLast24Hour":11,
        "runnedTime":"days: 1 hours: 2 minutes: 3 seconds: 4","TelecomVersion":"2.7.9"})");
    // A key missing from the answer reads as undefined, which equals none of the expected values.
    for (auto it = rest.begin(); it != rest.end(); ++it)
        EXPECT_EQ(o.value(it.key()), it.value()) << it.key().toStdString();
}
