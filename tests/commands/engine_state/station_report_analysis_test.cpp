// The station report analysis over a small network with known signal histories: the exact
// report document per mode, the parameter filters, the warnings and alarms, the "wl_limit"
// rerun and the stable sort.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <initializer_list>

#include "clock.h"
#include "station_report.h"

namespace {

constexpr qint64 kNow = 1700000000000;  // ms since the epoch
constexpr qint64 kDaySecs = 86400;

// Ages count back from kNow, the same instant the fixture freezes the clock at. A limit such as
// one day is therefore met exactly and does not depend on when the test runs.
QDateTime ago(qint64 secs)
{
    return QDateTime::fromMSecsSinceEpoch(kNow - secs * 1000, Qt::UTC);
}

// The defaults describe a station that heard the device a minute ago, which is recent enough to
// serve it. Pass an age of more than a day to make the report ignore the entry.
vantri_dev_model::bs_state heard(quint32 bs, float snr, float rssi = -100.0f, qint64 agoSecs = 60,
                                 float dlNsnr = 0.0f)
{
    vantri_dev_model::bs_state s;
    s.bs_id = bs;
    s.aver_snr = snr;
    s.aver_rssi = rssi;
    s.aver_dl_nsnr = dlNsnr;
    s.last_hb_ts = ago(agoSecs);
    return s;
}

// Stations are stored under their own id, as the analysis expects. The download and upload times
// stay unset here; the alarm test fills them in where it needs them.
vantri_dev_model device(quint32 id, const char* hw, vantri_phy_channel_t dlPhy,
                        std::initializer_list<vantri_dev_model::bs_state> stations)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.hw_type = QString::fromLatin1(hw);
    d.protocol = QStringLiteral("water");
    d.prot_model.dl_phy = dlPhy;
    for (const auto& s : stations)
        d.bs_data.insert(s.bs_id, s);
    return d;
}

// The modem id is the only link to a device, so an uplink may name one that is not in the network;
// a later test relies on this. All uplinks made here have the same age unless a test changes it.
ultr_model uplink(quint32 modem, vantri_phy_channel_t phy, float snr, EntryType type = EntryType::UL_Uniq)
{
    ultr_model m;
    m.modem_id = modem;
    m.phy = phy;
    m.snr = snr;
    m.type = type;
    m.time_detected = ago(60);
    return m;
}

struct Network {
    dev_params_t devices;
    std::vector<ultr_model> uplinks;

    void add(const vantri_dev_model& d) { devices.insert(d.modem_id, d); }
};

// Stations 5 and 6. Phys 21, 25 and 27 gain 0, 10 and 20 dB over 50 bit/s; phy 7 has no
// bit rate and gains nothing.
//   101 meter, DL_PSK_200: heard by 5 (SNR 12, DL 3) and 6 (SNR 8); 3 uplinks at phy 21, SNR 4, 5, 6 (one copy)
//   102 meter, DL_PSK_500: heard by 5 (SNR 20, DL 1); 2 uplinks at phy 25, SNR 9 and 11
//   103 no type, DL_PSK_200: heard by 6 (SNR 15); 1 uplink at phy 27, SNR 1
//   104 gauge, DL_PSK_200: last heard by 5 three days ago; 1 uplink at phy 7, SNR 4
Network smallNetwork()
{
    // Mean SNR plus bit-rate gain gives the levels seen in the expected reports: 101 has 5 + 0 =
    // 5, 102 has 10 + 10 = 20, 103 has 1 + 20 = 21 and 104 has 4 + 0 = 4. Changing one value here
    // changes several expected documents.
    Network n;
    n.add(device(101, "meter", DL_PSK_200, {heard(5, 12, -100, 60, 3), heard(6, 8, -110)}));
    n.add(device(102, "meter", DL_PSK_500, {heard(5, 20, -90, 120, 1)}));
    n.add(device(103, "", DL_PSK_200, {heard(6, 15, -95)}));
    n.add(device(104, "gauge", DL_PSK_200, {heard(5, 30, -80, 3 * kDaySecs)}));
    n.uplinks = {uplink(101, UL_DBPSK_50_PROT_D, 4), uplink(101, UL_DBPSK_50_PROT_D, 5),
                 uplink(101, UL_DBPSK_50_PROT_D, 6, EntryType::UL_Copy),
                 uplink(102, UL_PSK_500, 9), uplink(102, UL_PSK_500, 11),
                 uplink(103, UL_PSK_5000, 1),
                 uplink(104, static_cast<vantri_phy_channel_t>(7), 4)};
    return n;
}

QJsonObject parse(const char* json)
{
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray(json));
    // A typing mistake in an expected document is reported here with its text; the check does not
    // stop the test, which goes on with an empty object.
    EXPECT_TRUE(d.isObject()) << json;
    return d.object();
}

QString text(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

class StationReportAnalysis : public ::testing::Test {
protected:
    // Holds the clock at kNow while the fixture lives. GoogleTest builds a fixture for each test,
    // so the fixed time is in force before a test body starts.
    tarvex::FixedClockScope clock{kNow};

    // The report without its timing.
    QJsonObject report(const Network& n, const char* data, std::vector<int> bs_ids, int hours = 24)
    {
        station_report_input in;
        in.data = parse(data);
        in.bs_ids = std::move(bs_ids);
        in.hours = hours;
        modem_stats stats;
        // The total counts copies too, while the filling returns the uplinks that are not copies:
        // 7 and 6 for the small network. The filling has to come first, because build_report works
        // from the statistics it leaves behind.
        in.total_uplinks = int(n.uplinks.size());
        in.uniq_uplinks = fill_unique_modems(n.uplinks, stats);
        QJsonObject r = build_report(n.devices, in, stats).object();
        // The duration differs from run to run, so it is checked to be a number and then removed;
        // otherwise no exact comparison of the document could hold.
        EXPECT_TRUE(r.value("elapsed_ms").isDouble());
        r.remove("elapsed_ms");
        return r;
    }
};

TEST_F(StationReportAnalysis, FillingTheStatistics)
{
    std::vector<ultr_model> ul = {uplink(7, UL_PSK_500, 3), uplink(7, UL_DBPSK_50_PROT_D, 5, EntryType::UL_Copy),
                                  uplink(8, static_cast<vantri_phy_channel_t>(40), 2)};
    // The newest uplink stands first in the list, so taking the phy from the last one read would
    // give UL_DBPSK_50_PROT_D and fail below.
    ul[0].time_detected = ago(10);   // the newest gives the phy
    ul[1].time_detected = ago(100);
    modem_stats stats;
    // Counts uplinks that are not copies, not devices, although both are 2 here; the small
    // network, with 4 devices and 6 such uplinks, tells the two apart.
    EXPECT_EQ(fill_unique_modems(ul, stats), 2);
    ASSERT_EQ(stats.keys(), (QList<quint32>{7, 8}));
    const modem_stat& s = stats[7];
    EXPECT_EQ(s.uplinks, 2u);
    EXPECT_EQ(s.uniq_uplinks, 1u);
    EXPECT_FLOAT_EQ(s.snr_sum, 8.0f);
    // The gain is added per uplink before summing: 3 + 10 at UL_PSK_500 and 5 + 0 at
    // UL_DBPSK_50_PROT_D make 18, while the plain SNR sum is 8. The copy counts in both sums.
    EXPECT_FLOAT_EQ(s.nsnr_sum, 18.0f);
    EXPECT_EQ(s.last_phy, UL_PSK_500);
    EXPECT_EQ(s.last_ul_ts, ago(10));
    EXPECT_FLOAT_EQ(stats[8].nsnr_sum, 2.0f) << "a phy without a bit rate gains nothing";
}

TEST_F(StationReportAnalysis, ExactDocuments)
{
    struct Row {
        const char* name;
        const char* data;
        // The requested stations. They decide who is attached only when the data has no
        // "whitelist": with "whitelist" 10 and station 5 requested, device 103 on station 6 is
        // still attached.
        std::vector<int> bs_ids;
        // A null pointer marks a row where only the list of attached ids is checked and not the
        // whole document.
        const char* expected;
    };
    // In the first row 101 (level 5) and 102 (level 20) average 12.5, and their station levels 12
    // and 20 average 16. Only 101 is in the low list, as 104 with level 4 is filtered. Filtering
    // by station leaves the uplink totals at 7 and 6, whereas "type" lowers them to 5 and 4. Long
    // decimals such as 15.333333015441895 are single-precision results widened to double and must
    // be kept digit for digit.
    const Row rows[] = {
        {"station mode: 101 and 102 on station 5; 103 served by 6 and 104 by none are filtered", "{}", {5},
         R"({"BS_Total":{"alarms":{"There are some modems with low snr level!":true},
             "attached":{"DL_PSK_200":{"aver_nsnr":5,"dl_aver_nsnr_from_dev":3,"modems":1,"ul_aver_nsnr_from_dev":12},
                         "DL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20},
                         "UL_DBPSK_50_PROT_D":{"aver_nsnr":5,"dl_aver_nsnr_from_dev":3,"modems":1,"ul_aver_nsnr_from_dev":12,"uniq_uplinks":3},
                         "UL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20,"uniq_uplinks":2},
                         "aver_message_rate":2.5,"aver_nsnr":12.5,"aver_snr":7.5,"dl_aver_nsnr_from_dev":2,
                         "meter":2,"modems":2,"stations":{"5":{"modems":2},"bs_ids":[5]},
                         "total_uplinks":7,"ul_aver_nsnr_from_dev":16,"uniq_uplinks":6,"x_ids":[101,102]},
             "filtered":{"aver_nsnr":12.5,"friend_stations":{"0":{"modems":1},"6":{"modems":1},"bs_ids":[0,6]},
                         "modems":2,"x_ids":[103,104]}},
             "low_snr_list":{"aver_nsnr":5,"modems":1,"uniq_uplinks":3,"x_ids":[101]}})"},
        {"whitelist 0 keeps every device; 104, heard by none, counts under station 0", R"({"whitelist":0})", {},
         R"({"BS_Total":{"alarms":{"There are some modems with low snr level!":true},
             "attached":{"":{"aver_nsnr":4,"dl_aver_nsnr_from_dev":0,"modems":1,"ul_aver_nsnr_from_dev":0,"uniq_uplinks":1},
                         "DL_PSK_200":{"aver_nsnr":10,"dl_aver_nsnr_from_dev":1,"modems":3,"ul_aver_nsnr_from_dev":9},
                         "DL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20},
                         "UL_DBPSK_50_PROT_D":{"aver_nsnr":5,"dl_aver_nsnr_from_dev":3,"modems":1,"ul_aver_nsnr_from_dev":12,"uniq_uplinks":3},
                         "UL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20,"uniq_uplinks":2},
                         "UL_PSK_5000":{"aver_nsnr":21,"dl_aver_nsnr_from_dev":0,"modems":1,"ul_aver_nsnr_from_dev":15,"uniq_uplinks":1},
                         "aver_message_rate":1.75,"aver_nsnr":12.5,"aver_snr":5,"dl_aver_nsnr_from_dev":1,
                         "gauge":1,"meter":2,"modems":4,"old_devices":1,
                         "stations":{"0":{"modems":1},"5":{"modems":2},"6":{"modems":1},"bs_ids":[0,5,6]},
                         "total_uplinks":7,"ul_aver_nsnr_from_dev":11.75,"uniq_uplinks":6,"x_ids":[101,102,103,104]},
             "filtered":{"aver_nsnr":0,"friend_stations":{"bs_ids":[]},"modems":0,"x_ids":[]}},
             "low_snr_list":{"aver_nsnr":4.5,"modems":2,"uniq_uplinks":4,"x_ids":[101,104]}})"},
        {"whitelist 10 filters 101 and 104 without looking for their station", R"({"whitelist":10})", {5},
         R"({"BS_Total":{"alarms":{},
             "attached":{"DL_PSK_200":{"aver_nsnr":21,"dl_aver_nsnr_from_dev":0,"modems":1,"ul_aver_nsnr_from_dev":15},
                         "DL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20},
                         "UL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20,"uniq_uplinks":2},
                         "UL_PSK_5000":{"aver_nsnr":21,"dl_aver_nsnr_from_dev":0,"modems":1,"ul_aver_nsnr_from_dev":15,"uniq_uplinks":1},
                         "aver_message_rate":1.5,"aver_nsnr":20.5,"aver_snr":5.5,"dl_aver_nsnr_from_dev":0.5,
                         "meter":1,"modems":2,"old_devices":1,
                         "stations":{"5":{"modems":1},"6":{"modems":1},"bs_ids":[5,6]},
                         "total_uplinks":7,"ul_aver_nsnr_from_dev":17.5,"uniq_uplinks":6,"x_ids":[102,103]},
             "filtered":{"aver_nsnr":4.5,"friend_stations":{"bs_ids":[]},"modems":2,"x_ids":[101,104]}}})"},
        {"type removes 103 and 104 and their uplinks from the counts", R"({"type":"meter"})", {5},
         R"({"BS_Total":{"alarms":{"There are some modems with low snr level!":true},
             "attached":{"DL_PSK_200":{"aver_nsnr":5,"dl_aver_nsnr_from_dev":3,"modems":1,"ul_aver_nsnr_from_dev":12},
                         "DL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20},
                         "UL_DBPSK_50_PROT_D":{"aver_nsnr":5,"dl_aver_nsnr_from_dev":3,"modems":1,"ul_aver_nsnr_from_dev":12,"uniq_uplinks":3},
                         "UL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20,"uniq_uplinks":2},
                         "aver_message_rate":2.5,"aver_nsnr":12.5,"aver_snr":7.5,"dl_aver_nsnr_from_dev":2,
                         "meter":2,"modems":2,"stations":{"5":{"modems":2},"bs_ids":[5]},
                         "total_uplinks":5,"ul_aver_nsnr_from_dev":16,"uniq_uplinks":4,"x_ids":[101,102]},
             "filtered":{"aver_nsnr":0,"friend_stations":{"bs_ids":[]},"modems":0,"x_ids":[]}},
             "low_snr_list":{"aver_nsnr":5,"modems":1,"uniq_uplinks":3,"x_ids":[101]}})"},
        {"by RSSI with a minimum: 101 (-100 dBm at 5) is filtered and 5 becomes its friend station",
         R"({"by_rssi":-95})", {5},
         R"({"BS_Total":{"alarms":{},
             "attached":{"DL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20},
                         "UL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20,"uniq_uplinks":2},
                         "aver_message_rate":2,"aver_nsnr":20,"aver_snr":10,"dl_aver_nsnr_from_dev":1,
                         "meter":1,"modems":1,"stations":{"5":{"modems":1},"bs_ids":[5]},
                         "total_uplinks":7,"ul_aver_nsnr_from_dev":20,"uniq_uplinks":6,"x_ids":[102]},
             "filtered":{"aver_nsnr":10,"friend_stations":{"0":{"modems":1},"5":{"modems":1},"6":{"modems":1},"bs_ids":[0,5,6]},
                         "modems":3,"x_ids":[101,103,104]}}})"},
        {"expand lists each station's modems; \"drx\" in lower case means NRX", R"({"expand":1,"mode":"drx"})", {5, 6},
         R"({"BS_Total":{"alarms":{"There are some modems with low snr level!":true},
             "attached":{"DL_PSK_200":{"aver_nsnr":13,"dl_aver_nsnr_from_dev":1.5,"modems":2,"ul_aver_nsnr_from_dev":13.5},
                         "DL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20},
                         "UL_DBPSK_50_PROT_D":{"aver_nsnr":5,"dl_aver_nsnr_from_dev":3,"modems":1,"ul_aver_nsnr_from_dev":12,"uniq_uplinks":3},
                         "UL_PSK_500":{"aver_nsnr":20,"dl_aver_nsnr_from_dev":1,"modems":1,"ul_aver_nsnr_from_dev":20,"uniq_uplinks":2},
                         "UL_PSK_5000":{"aver_nsnr":21,"dl_aver_nsnr_from_dev":0,"modems":1,"ul_aver_nsnr_from_dev":15,"uniq_uplinks":1},
                         "aver_message_rate":2,"aver_nsnr":15.333333015441895,"aver_snr":5.333333492279053,
                         "dl_aver_nsnr_from_dev":1.3333333730697632,
                         "meter":2,"modems":3,"old_devices":1,
                         "stations":{"5":{"modems":2,"x_ids":[101,102]},"6":{"modems":1,"x_ids":[103]},"bs_ids":[5,6]},
                         "total_uplinks":7,"ul_aver_nsnr_from_dev":15.666666984558105,"uniq_uplinks":6,"x_ids":[101,102,103]},
             "filtered":{"aver_nsnr":4,"friend_stations":{"0":{"modems":1},"bs_ids":[0]},"modems":1,"x_ids":[104]}},
             "low_snr_list":{"aver_nsnr":5,"modems":1,"uniq_uplinks":3,"x_ids":[101]}})"},
        {"\"DRX\" removes every NRX device: an empty report", R"({"mode":"DRX"})", {5},
         R"({"BS_Total":{"alarms":{},
             "attached":{"aver_message_rate":null,"aver_nsnr":null,"aver_snr":null,"dl_aver_nsnr_from_dev":null,
                         "modems":0,"stations":{"bs_ids":[]},"total_uplinks":0,"ul_aver_nsnr_from_dev":null,
                         "uniq_uplinks":0,"x_ids":[]},
             "filtered":{"aver_nsnr":0,"friend_stations":{"bs_ids":[]},"modems":0,"x_ids":[]}}})"},
        {"an unknown downlink phy name means phy 0", R"({"dl_phy":"FAST","whitelist":0})", {},
         nullptr},
    };
    // One network serves all rows, so differences between the reports come from the request alone.
    // It is const, and report() takes it by const reference.
    const Network n = smallNetwork();
    for (const Row& r : rows) {
        const QJsonObject got = report(n, r.data, r.bs_ids);
        if (!r.expected) {
            // DL_PSK_200 is phy 0: 101, 103 and 104 stay, 102 (DL_PSK_500) goes.
            EXPECT_EQ(got["BS_Total"].toObject()["attached"].toObject()["x_ids"].toArray(),
                      (QJsonArray{101, 103, 104}))
                << r.name;
            continue;
        }
        // Comparing parsed objects makes spaces and key order in the expected text irrelevant, but
        // an extra or missing key fails, as does a different order inside an id list.
        const QJsonObject want = parse(r.expected);
        EXPECT_EQ(got, want) << r.name << "\n got:  " << text(got).toStdString()
                             << "\n want: " << text(want).toStdString();
    }
}

TEST_F(StationReportAnalysis, NoUplinks)
{
    // With nothing to average, the attached group gives null while the filtered group gives 0. The
    // "DRX" row above expects the same document, so a network without devices and one with its
    // devices removed look alike.
    const QJsonObject got = report(Network(), "{}", {5});
    const QJsonObject want = parse(R"({"BS_Total":{"alarms":{},
        "attached":{"aver_message_rate":null,"aver_nsnr":null,"aver_snr":null,"dl_aver_nsnr_from_dev":null,
                    "modems":0,"stations":{"bs_ids":[]},"total_uplinks":0,"ul_aver_nsnr_from_dev":null,
                    "uniq_uplinks":0,"x_ids":[]},
        "filtered":{"aver_nsnr":0,"friend_stations":{"bs_ids":[]},"modems":0,"x_ids":[]}}})");
    EXPECT_EQ(got, want) << text(got).toStdString();
}

TEST_F(StationReportAnalysis, WarningsAndAlarms)
{
    // All heard by station 5 and counted in whitelist mode.
    Network n;
    // The uplinks use a phy without gain, so the level of a device is simply the SNR passed in.
    // Two of these devices get the same number of uplinks only if the calls say so, which lets one
    // of them reach the rate limit.
    auto add = [&n](quint32 id, float snr, int uplinks, QDateTime success, QDateTime failure) {
        vantri_dev_model d = device(id, "meter", DL_PSK_200, {heard(5, 10)});
        d.last_success_dl_time = success;
        d.last_unsuccess_dl_time = failure;
        n.add(d);
        for (int i = 0; i < uplinks; ++i)
            n.uplinks.push_back(uplink(id, UL_DBPSK_50_PROT_D, snr));
    };
    add(201, 20.0f, 3, ago(3 * kDaySecs), QDateTime());   // no success for 3 days, never failed
    add(202, 5.9f, 1, ago(3600), ago(3600));              // below the default 6
    add(203, 6.0f, 1, ago(3 * kDaySecs), ago(3600));      // not low; no working downlink
    add(204, 8.0f, 2, QDateTime::fromSecsSinceEpoch(0, Qt::UTC), ago(3600));  // never succeeded
    add(205, 30.0f, 1, QDateTime(), ago(3600));           // never succeeded either

    // Device 201 has exactly 3 uplinks and is listed under "max_uls" 3, so reaching the limit is
    // enough. For the low list the border is the other way round: 6.0 is not below 6.
    const QJsonObject got = report(n, R"({"whitelist":0,"max_uls":3})", {});
    // double(5.9f) is needed because the level is held in single precision; a plain 5.9 would not
    // compare equal. The downlink group averages 201 and 203: (20 + 6) / 2 = 13. Devices 204 and
    // 205 are left out since they never had a success, whether the time is the epoch or unset.
    const QJsonObject want{
        {"low_snr_list", QJsonObject{{"modems", 1}, {"uniq_uplinks", 1}, {"aver_nsnr", double(5.9f)},
                                     {"x_ids", QJsonArray{202}}}},
        {"high_message_rate_list",
         QJsonObject{{"modems", 1}, {"uniq_uplinks", 3}, {"aver_message_rate", 3}, {"x_ids", QJsonArray{201}}}},
        {"no_dl_list", QJsonObject{{"modems", 2}, {"aver_nsnr", 13}, {"x_ids", QJsonArray{201, 203}}}},
    };
    for (const QString& key : want.keys())
        EXPECT_EQ(got[key], want[key]) << key.toStdString() << ": " << text(got).toStdString();
    // The whole alarm object is compared, so the alarm about a probably dead downlink must be
    // absent. Device 205 alone comes in at 30, but the mean over the five devices is about 14,
    // under the 18 tested below.
    EXPECT_EQ(got["BS_Total"].toObject()["alarms"].toObject(),
              (QJsonObject{{"There are some modems with low snr level!", true},
                           {"There are some modems with high message rate level!", true},
                           {"Some modems do not have working DL!", true}}));

    // Without "max_uls" there is no high-rate group.
    const QJsonObject plain = report(n, R"({"whitelist":0})", {});
    EXPECT_FALSE(plain.contains("high_message_rate_list"));

    struct Row {
        const char* name;
        vantri_phy_channel_t phy;
        float snr;
        bool alarm;
    };
    // The alarm needs a strong signal together with no gain: at 20 dB the slow phy raises it and
    // UL_PSK_500, which gains 10 dB, does not. The third row fixes the border as strictly above
    // 18.
    const Row rows[] = {
        {"strong but no bit-rate gain: the downlink probably does not work", UL_DBPSK_50_PROT_D, 20.0f, true},
        {"strong with 10 dB of bit-rate gain", UL_PSK_500, 20.0f, false},
        {"exactly 18 dB is not above 18", UL_DBPSK_50_PROT_D, 18.0f, false},
    };
    for (const Row& r : rows) {
        Network one;
        // A new network with one device per row, so the averages are the values of that row and
        // nothing from the earlier devices can hide or cause the alarm.
        one.add(device(301, "meter", DL_PSK_200, {heard(5, 10)}));
        one.uplinks = {uplink(301, r.phy, r.snr)};
        const QJsonObject alarms = report(one, R"({"whitelist":0})", {})["BS_Total"].toObject()["alarms"].toObject();
        EXPECT_EQ(alarms.contains("Downlink channel probably does not work!"), r.alarm) << r.name;
    }
}

TEST_F(StationReportAnalysis, StationLimitSendsLaterDevicesElsewhere)
{
    // Requested 5 and 6, at most 2 devices on one station before the next look elsewhere.
    // Sorted by metric: 402 (10), 403 (11), 401 (12), 405 (13), 404 (15).
    Network n;
    // In sorted order 402 and 403 fill station 5. Then 401 finds it full and moves to 6, its next
    // best. 405 would move to 7, which was not requested, so it is filtered. 404 has no other
    // station and stays on 5.
    n.add(device(401, "meter", DL_PSK_200, {heard(5, 12), heard(6, 9)}));
    n.add(device(402, "meter", DL_PSK_200, {heard(5, 10), heard(6, 5)}));
    n.add(device(403, "meter", DL_PSK_200, {heard(5, 11), heard(6, 4)}));
    n.add(device(404, "meter", DL_PSK_200, {heard(5, 15)}));               // only 5 hears it
    n.add(device(405, "meter", DL_PSK_200, {heard(5, 13), heard(7, 8)}));  // next best is 7
    // The uplinks are equal for all five devices, so neither the order nor the choice of station
    // can come from them; only the station levels differ.
    for (quint32 id : {401, 402, 403, 404, 405})
        n.uplinks.push_back(uplink(id, UL_DBPSK_50_PROT_D, 10));

    const QJsonObject got = report(n, R"({"wl_limit":2,"expand":1})", {5, 6});
    const QJsonObject total = got["BS_Total"].toObject();
    // Station 5 ends with three devices despite the limit of 2: the limit sends a device elsewhere
    // when another station hears it, but does not drop one that has nowhere else to go. The ids
    // appear in the order they were handled, not by number.
    EXPECT_EQ(total["attached"].toObject()["stations"].toObject(),
              parse(R"({"5":{"modems":3,"x_ids":[402,403,404]},"6":{"modems":1,"x_ids":[401]},"bs_ids":[5,6]})"))
        << text(got).toStdString();
    // Device 405 must show up here with station 7 as its friend station, the one it was sent to,
    // and not with station 5, which hears it best.
    EXPECT_EQ(total["filtered"].toObject()["x_ids"].toArray(), QJsonArray{405});
    EXPECT_EQ(total["filtered"].toObject()["friend_stations"].toObject(),
              parse(R"({"7":{"modems":1},"bs_ids":[7]})"));

    // "wl_limit" 0 sorts but sets no limit.
    const QJsonObject unlimited = report(n, R"({"wl_limit":0,"expand":1})", {5, 6});
    // Each device stays with its best station, which is 5 for all of them. Station 6 was requested
    // too, but it is missing from "bs_ids" because no device ended on it. The ids also show the
    // sorted order 10, 11, 12, 13, 15.
    EXPECT_EQ(unlimited["BS_Total"].toObject()["attached"].toObject()["stations"].toObject(),
              parse(R"({"5":{"modems":5,"x_ids":[402,403,401,405,404]},"bs_ids":[5]})"));
}

TEST_F(StationReportAnalysis, SortIsStable)
{
    // Equal metrics: ascending serving station; equal station too: the list's order.
    std::vector<vantri_dev_model> models = {
        device(1, "", DL_PSK_200, {heard(9, 10)}),
        device(2, "", DL_PSK_200, {heard(3, 10)}),
        device(3, "", DL_PSK_200, {heard(9, 10)}),
        device(4, "", DL_PSK_200, {heard(3, 7)}),
        device(5, "", DL_PSK_200, {heard(3, 10)}),
        device(6, "", DL_PSK_200, {heard(3, 30, -100, 2 * kDaySecs)}),  // none within a day: station 0, metric 0
    };
    std::vector<report_device> views;
    for (const auto& m : models)
        views.push_back(report_view(m));
    // The list points into views, so it is built only after views is complete: a later push_back
    // could move the elements and leave the pointers dangling. Sorting then reorders the pointers
    // and leaves the views in place.
    std::vector<const report_device*> list;
    for (const auto& v : views)
        list.push_back(&v);
    sort_devices_by_snr_and_bs_id(list);
    std::vector<quint32> order;
    for (const auto* d : list)
        order.push_back(d->modem_id);
    // 6 leads with metric 0, then 4 with 7. The other four tie at 10: station 3 goes before 9,
    // giving 2 and 5, then 1 and 3, each pair in its original order. An unstable sort could swap
    // within a pair.
    EXPECT_EQ(order, (std::vector<quint32>{6, 4, 2, 5, 1, 3}));
}

TEST_F(StationReportAnalysis, DevicesTheEngineDidNotReturnCountAsAttached)
{
    Network n = smallNetwork();
    // The uplinks of 102 remain, so the statistics still know the device while its parameters are
    // gone. The network is a local copy, and other tests keep theirs.
    n.devices.remove(102);  // another instance's device
    const QJsonObject attached = report(n, "{}", {5})["BS_Total"].toObject()["attached"].toObject();
    // No station is known for 102, yet it is attached to a request for station 5, unlike 104,
    // which is known but heard by none and gets filtered.
    EXPECT_EQ(attached["x_ids"].toArray(), (QJsonArray{101, 102}));
    // A device without parameters has no type either, so it is counted as an old device, just as
    // 103 with its blank type is in the documents above.
    EXPECT_EQ(attached["old_devices"], QJsonValue(1));
    // Counted under phy 0 with no serving-station levels.
    EXPECT_EQ(attached["DL_PSK_200"].toObject()["modems"], QJsonValue(2));
    // The missing levels count as 0 and still take part in the mean: 12 for 101 and 0 for 102 give
    // (12 + 0) / 2 = 6.
    EXPECT_EQ(attached["DL_PSK_200"].toObject()["ul_aver_nsnr_from_dev"], QJsonValue(6));
}

TEST_F(StationReportAnalysis, DeviceWhoseStationDataIsBeingClearedIsHeardByNone)
{
    Network n = smallNetwork();
    // The entries for stations 5 and 6 are still present in the device; the flag alone has to make
    // the report ignore them, or 101 would stay attached to station 5.
    n.devices[101].bs_data_clear_pending = true;
    const QJsonObject total = report(n, "{}", {5})["BS_Total"].toObject();
    EXPECT_EQ(total["attached"].toObject()["x_ids"].toArray(), QJsonArray{102});
    EXPECT_EQ(total["filtered"].toObject()["x_ids"].toArray(), (QJsonArray{101, 103, 104}));
    // The two devices under station 0 are 101, whose data is pending removal, and 104, last heard
    // three days ago. 103 is filtered as well, but it counts under its own station 6.
    EXPECT_EQ(total["filtered"].toObject()["friend_stations"].toObject()["0"].toObject()["modems"], QJsonValue(2));
}
