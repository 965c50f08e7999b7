// Station JSON: the API's station object and the user-settable station fields.
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <gtest/gtest.h>

#include "json_man.h"

namespace {
// Checks both directions of the station codec: toJson writes a complete bs_model for the API, and
// the two-argument fromJson lays user input over a station that already exists. Writing is checked
// key by key, with separate tests for positions and for the GSM keys, since those depend on the
// values. Reading starts from a station with known values, so a field left alone can be told from
// one that was reset. This helper turns literals into objects, and text that does not parse would
// act as an empty object.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
}

TEST(StationJson, WrittenObject)
{
    bs_model s;
    // Above 2147483647, so a signed conversion would turn it negative, as happens to the ids in
    // the published client relation.
    s.bs_id = 4000000000u;
    s.online_status = 1;
    s.dl_status = 1;
    s.status_duration = 3600;
    s.noise = -120;
    s.fpga_temperature = 45;
    s.dl_aver_busyness = 7;
    s.bs_state = 3;
    s.rev_list = {QStringLiteral("17"), QStringLiteral("b7"), QStringLiteral("1.2.345")};
    s.hw_rev = QStringLiteral("hw3");
    s.ul_bitrates = {UL_DBPSK_50_PROT_D, UL_CARRIER};
    // The number 40 has no channel name, so it becomes an empty string and the list keeps its
    // length.
    s.dl_bitrates = {OSC_CAL, static_cast<vantri_phy_channel_t>(40)};
    // Base frequencies are written as decimal strings, not numbers; 4294967295 is the largest
    // value the field can hold.
    s.ul_base_freqs = {4294967295u};
    s.dl_base_freqs = {869525000u, 0u};
    s.last_hb_time = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    s.bs_type = QStringLiteral("KALDRI");
    s.mode = QStringLiteral("normal");
    s.latitude = -33.9;
    s.longitude = 0.00000005;
    s.address = QStringLiteral("a");
    s.comment = QStringLiteral("c");
    s.ul_foreigh_access = 0;
    s.max_power = 27;

    const QJsonObject o = JSONMan::toJson(s);
    // Read as a double because 4000000000 does not fit the int that toInt returns.
    EXPECT_EQ(o.value("bs_id").toDouble(), 4000000000.0) << "unsigned fields stay unsigned";
    EXPECT_EQ(o.value("online_status").toInt(), 1);
    EXPECT_EQ(o.value("dl_status").toInt(), 1);
    EXPECT_EQ(o.value("status_duration").toInt(), 3600);
    EXPECT_EQ(o.value("noise").toInt(), -120);
    // The temperature is never set above, so it is written as null. A missing key would fail this
    // check, as undefined is not null in Qt.
    EXPECT_TRUE(o.value("temperature").isNull());
    EXPECT_EQ(o.value("fpga_temperature").toInt(), 45);
    EXPECT_EQ(o.value("dl_aver_busyness").toInt(), 7);
    EXPECT_EQ(o.value("bs_state").toInt(), 3);
    EXPECT_EQ(o.value("rev_list").toArray(), (QJsonArray{"17", "b7", "1.2.345"}));
    EXPECT_EQ(o.value("hw_rev").toString(), QStringLiteral("hw3"));
    EXPECT_EQ(o.value("ul_bitrates").toArray(), (QJsonArray{"UL_DBPSK_50_PROT_D", "UL_CARRIER"}));
    EXPECT_EQ(o.value("dl_bitrates").toArray(), (QJsonArray{"OSC_CAL", ""}));
    EXPECT_EQ(o.value("ul_base_freqs").toArray(), (QJsonArray{"4294967295"}));
    EXPECT_EQ(o.value("dl_base_freqs").toArray(), (QJsonArray{"869525000", "0"}));
    EXPECT_EQ(o.value("last_hb_time").toInt(), 1700000000);
    EXPECT_EQ(o.value("bs_type").toString(), QStringLiteral("KALDRI"));
    EXPECT_EQ(o.value("mode").toString(), QStringLiteral("normal"));
    // The offset and the time zone are not set above; these are the defaults, 10800 s being three
    // hours.
    EXPECT_EQ(o.value("timezone_offset").toInt(), 10800);
    EXPECT_EQ(o.value("timezone").toString(), QStringLiteral("Europe/Moscow"));
    // The fallback -1 separates a written 0, the form of a time never set, from a key that is
    // missing.
    EXPECT_EQ(o.value("gps_lasttime").toInt(-1), 0);
    EXPECT_EQ(o.value("address").toString(), QStringLiteral("a"));
    EXPECT_EQ(o.value("comment").toString(), QStringLiteral("c"));
    EXPECT_EQ(o.value("ul_foreigh_access").toInt(), 0);
    EXPECT_EQ(o.value("dl_foreigh_access").toInt(), 1);
    // No SIM number was set, so the whole GSM group is left out.
    EXPECT_FALSE(o.contains("sim_number") || o.contains("gsm_rssi") || o.contains("gsm_balance"));
    // max_power has a value in the model, so its absence shows that it is kept out of this object
    // on purpose and not for being empty.
    EXPECT_FALSE(o.contains("max_power") || o.contains("stats") || o.contains("ul_bands"));
}

TEST(StationJson, Positions)
{
    // Null only for a position within 1e-7 of zero: southern and western positions are real.
    struct Case { const char* name; double value; bool null; };
    // The bound itself still counts as zero: 1e-7 gives null and 2e-7 is written. The sign plays
    // no part, so -0.1278 is kept.
    const Case cases[] = {
        {"zero", 0.0, true},
        {"tiny positive", 1e-7, true},
        {"tiny negative", -1e-7, true},
        {"just above the threshold", 2e-7, false},
        {"south of the equator", -33.9, false},
        {"west of Greenwich", -0.1278, false},
        {"north-east", 55.75, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bs_model s;
        s.latitude = c.value;
        s.longitude = c.value;
        const QJsonObject o = JSONMan::toJson(s);
        EXPECT_EQ(o.value("latitude").isNull(), c.null);
        EXPECT_EQ(o.value("longitude").isNull(), c.null);
        if (!c.null) {
            EXPECT_EQ(o.value("latitude").toDouble(), c.value);
            EXPECT_EQ(o.value("longitude").toDouble(), c.value);
        }
    }
}

TEST(StationJson, GsmKeysOnlyWithSimNumber)
{
    bs_model s;
    s.sim_number = QStringLiteral("+7000");
    // This value and the balance below are exact in binary, so they survive the step from float to
    // double and can be compared for equality.
    s.gsm_rssi = -71.5f;
    s.gsm_balance = 12.25f;
    const QJsonObject o = JSONMan::toJson(s);
    EXPECT_EQ(o.value("sim_number").toString(), QStringLiteral("+7000"));
    EXPECT_EQ(o.value("gsm_rssi").toDouble(), -71.5);
    EXPECT_EQ(o.value("gsm_balance").toDouble(), 12.25);
}

TEST(StationJson, Update)
{
    using Check = std::function<void(const bs_model&)>;
    struct Case { const char* name; const char* json; Check check; };
    // An absent key leaves the field as it was, but a key with a wrong type overwrites it with a
    // fallback. An offset of 1.5 thus gives 0 and does not keep 10800.
    const Case cases[] = {
        {"every settable key", R"({"timezone_offset":-3600,"timezone":"Europe/London","latitude":-33.9,
            "longitude":-0.12,"address":"addr","comment":"hi","ul_foreigh_access":5,"dl_foreigh_access":0,
            "bs_id":99,"bs_type":"X"})",
         [](const bs_model& s) {
             EXPECT_EQ(s.timezone_offset, -3600);
             EXPECT_EQ(s.timezone, QStringLiteral("Europe/London"));
             EXPECT_EQ(s.latitude, -33.9);
             EXPECT_EQ(s.longitude, -0.12);
             EXPECT_EQ(s.address, QStringLiteral("addr"));
             EXPECT_EQ(s.comment, QStringLiteral("hi"));
             // Any non-zero number is stored as 1, so the 5 in the input does not survive.
             EXPECT_EQ(s.ul_foreigh_access, 1);
             EXPECT_EQ(s.dl_foreigh_access, 0);
             EXPECT_EQ(s.bs_id, 7u) << "ids are not settable";
             EXPECT_EQ(s.bs_type, QStringLiteral("old"));
         }},
        {"only comment", R"({"comment":"just this"})",
         [](const bs_model& s) {
             EXPECT_EQ(s.comment, QStringLiteral("just this"));
             EXPECT_EQ(s.address, QStringLiteral("old address"));
             EXPECT_EQ(s.timezone_offset, 10800);
             // This is the latitude set before the call, not the default, which shows that the
             // update did not touch it.
             EXPECT_EQ(s.latitude, 1.5);
             EXPECT_EQ(s.dl_foreigh_access, 1);
         }},
        {"wrong types fall back", R"({"timezone_offset":1.5,"timezone":5,"latitude":"x","dl_foreigh_access":"1"})",
         [](const bs_model& s) {
             EXPECT_EQ(s.timezone_offset, 0);
             EXPECT_TRUE(s.timezone.isEmpty());
             EXPECT_EQ(s.latitude, 0.0);
             // The default is 1, so the string "1" was not ignored: it was read as 0 and turned
             // the access off.
             EXPECT_EQ(s.dl_foreigh_access, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because fromJson changes the station in place and one case
        // would otherwise leak into the next.
        bs_model s;
        s.bs_id = 7;
        s.bs_type = QStringLiteral("old");
        s.address = QStringLiteral("old address");
        s.latitude = 1.5;
        JSONMan::fromJson(obj(c.json), s);
        c.check(s);
    }
}
