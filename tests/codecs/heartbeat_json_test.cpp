// Station heartbeat JSON: the full "beat_vantri_e" layout and the legacy layout.
#include <QJsonDocument>
#include <functional>
#include <gtest/gtest.h>

#include "clock.h"
#include "json_man.h"

namespace {

// In milliseconds, while the JSON times are in seconds. It lies 23 seconds after the
// time_published of the full message, so a field filled from the clock cannot pass for one filled
// from the message.
constexpr qint64 kNowMs = 1700000123000;

// Qt turns malformed JSON into an empty object here, so a typo in a test literal shows up as wrong
// field values, not as a parse error.
bs_model decode(const char* json)
{
    return JSONMan::fromJson<bs_model>(QJsonDocument::fromJson(QByteArray(json)).object());
}

QList<vantri_phy_channel_t> phys(std::initializer_list<int> values)
{
    QList<vantri_phy_channel_t> out;
    for (int v : values)
        out << static_cast<vantri_phy_channel_t>(v);
    return out;
}

} // namespace

TEST(HeartbeatJson, FullLayout)
{
    // Must stand before the decode call, which stamps gps_lasttime from the clock.
    tarvex::FixedClockScope clock(kNowMs);
    const bs_model b = decode(R"({"msg_type":"beat_vantri_e","bs_type":"KALDRI","mode":"normal","bs_id":4001,
        "bs_state":3,"latitude":-33.9,"longitude":18.4,"temperature":-7.8,"fpga_temperature":51.9,
        "time_published":1700000100,
        "receiver":{"bands":[{"ul_freq_plan":1,"ul_bitrates":[21,24],"noise":-120.6},
                             {"ul_freq_plan":2,"ul_bitrates":[26],"noise":-100}],
                    "ul_base_freqs":[868800000, 10.6, "12", "x"]},
        "transmitter":{"enabled":true,"busyness":12.7,"busyness_aver":3.2,"max_power":27,"max_duty_cycle":10,
                       "lbt":true,"dl_base_freqs":[869525000],
                       "bands":[{"dl_freq_plan":65,"dl_bitrates":[0,1]},{"dl_freq_plan":3,"dl_bitrates":[2]}]},
        "bs_revisions":{"fpga_rev":17,"belvo_rev":"b7","ax_rev":"1.2.345","hw_rev":"hw3"},
        "stats":[{"ts":1700000040,"bs_id":999,"period":60,"ul_total":120,"ul_modems_total":33,"ul_aver_rssi":-110,
                  "aver_noise":-121,"dl_total":9,"dl_modems_total":4,"dl_aver_power":20}],
        "gsm_data":{"sim_number":"+70001112233","balance":12.5,"rssi":-71}})");

    EXPECT_EQ(b.bs_type, QStringLiteral("KALDRI"));
    EXPECT_EQ(b.mode, QStringLiteral("normal"));
    EXPECT_EQ(b.bs_id, 4001u);
    EXPECT_EQ(b.bs_state, 3);
    EXPECT_DOUBLE_EQ(b.latitude, -33.9);
    EXPECT_DOUBLE_EQ(b.longitude, 18.4);
    // The position time comes from the clock, whereas last_hb_time below comes from
    // time_published.
    EXPECT_EQ(b.gps_lasttime.toMSecsSinceEpoch(), kNowMs);
    // Cut toward zero: -7.8 gives -7, where rounding down would give -8.
    EXPECT_EQ(b.temperature, -7);
    EXPECT_EQ(b.fpga_temperature, 51);
    EXPECT_EQ(b.last_hb_time.toSecsSinceEpoch(), 1700000100);

    ASSERT_EQ(b.ul_bands.size(), 2);
    // Uplink plan numbers arrive as 1 and 2 and are stored as 64 and 128, that is, multiplied by
    // 64.
    EXPECT_EQ(b.ul_bands[0].freq_plan, 64);
    EXPECT_EQ(b.ul_bands[1].freq_plan, 128);
    EXPECT_EQ(b.ul_bands[0].bitrates, phys({21, 24}));
    EXPECT_FLOAT_EQ(b.ul_bands[0].noise, -120.6f);
    // The station-wide noise and bitrates repeat the first band, with the noise cut to a whole
    // number. The second band's -100 and 26 stay in that band only.
    EXPECT_EQ(b.noise, -120);
    EXPECT_EQ(b.ul_bitrates, phys({21, 24}));
    // Base frequencies are rounded, not cut: 10.6 becomes 11. Numeric text is accepted, and text
    // that is no number becomes 0 but keeps its place, so the list still has four entries.
    EXPECT_EQ(b.ul_base_freqs, (QList<quint32>{868800000u, 11u, 12u, 0u}));

    // 1 stands for a transmitter that is on. The cases further down expect 2 when it is off or not
    // reported.
    EXPECT_EQ(b.dl_status, 1u);
    EXPECT_EQ(b.dl_busyness, 12u);
    EXPECT_EQ(b.dl_aver_busyness, 3);
    EXPECT_EQ(b.max_power, 27);
    EXPECT_EQ(b.max_duty_cycle, 10);
    EXPECT_TRUE(b.lbt);
    EXPECT_EQ(b.dl_base_freqs, QList<quint32>{869525000u});
    ASSERT_EQ(b.dl_bands.size(), 2);
    // The downlink plan 65 is 64 + 1 and is stored as 1.
    EXPECT_EQ(b.dl_bands[0].freq_plan, 1);
    EXPECT_EQ(b.dl_bands[0].noise, 0.0f);
    EXPECT_EQ(b.dl_bitrates, phys({0, 1}));

    // The order is fixed: fpga_rev, belvo_rev, ax_rev. The numeric 17 becomes text, and hw_rev is
    // kept in its own field, not in this list.
    EXPECT_EQ(b.rev_list, (QList<QString>{"17", "b7", "1.2.345"}));
    // The build number is the part of ax_rev after the last dot, so "1.2.345" gives 345.
    EXPECT_EQ(b.ax_build, 345);
    EXPECT_EQ(b.hw_rev, QStringLiteral("hw3"));

    ASSERT_EQ(b.stats.size(), 1);
    const bs_stats& s = b.stats[0];
    EXPECT_EQ(s.bs_id, 4001u) << "statistics belong to the heartbeat's station";
    EXPECT_EQ(s.ts.toSecsSinceEpoch(), 1700000040);
    EXPECT_EQ(s.period, 60);
    EXPECT_EQ(s.ul_total, 120);
    EXPECT_EQ(s.ul_modems_total, 33);
    EXPECT_EQ(s.ul_aver_rssi, -110);
    EXPECT_EQ(s.aver_noise, -121);
    EXPECT_EQ(s.dl_total, 9);
    EXPECT_EQ(s.dl_modems_total, 4);
    EXPECT_EQ(s.dl_aver_power, 20);
    EXPECT_EQ(s.dl_busyness, 0.0f);

    EXPECT_EQ(b.sim_number, QStringLiteral("+70001112233"));
    EXPECT_FLOAT_EQ(b.gsm_balance, 12.5f);
    EXPECT_FLOAT_EQ(b.gsm_rssi, -71.0f);
    EXPECT_FALSE(b.binary_mark);
    EXPECT_EQ(b.timezone, QStringLiteral("Europe/Moscow")) << "server-side fields keep their defaults";
    EXPECT_EQ(b.timezone_offset, 10800);
}

TEST(HeartbeatJson, Cases)
{
    tarvex::FixedClockScope clock(kNowMs);
    using Check = std::function<void(const bs_model&)>;
    // Each case brings its own check function, because the cases look at different fields.
    struct Case { const char* name; const char* json; Check check; };
    const Case cases[] = {
        {"type only: defaults, three revision entries, transmitter off", R"({"msg_type":"beat_vantri_e"})",
         [](const bs_model& b) {
             EXPECT_EQ(b.bs_id, 0u);
             // A missing fpga_rev reads as the number 0 and so becomes "0", while the two missing
             // text revisions stay empty. The list keeps three entries either way.
             EXPECT_EQ(b.rev_list, (QList<QString>{"0", "", ""}));
             EXPECT_EQ(b.ax_build, 0);
             EXPECT_EQ(b.dl_status, 2u);
             EXPECT_EQ(b.temperature, 0) << "a missing number reads 0";
             EXPECT_EQ(b.gps_lasttime.toMSecsSinceEpoch(), 0);
             EXPECT_TRUE(b.stats.isEmpty());
             EXPECT_TRUE(b.sim_number.isEmpty());
         }},
        {"ax_rev ending in a dot", R"({"msg_type":"beat_vantri_e","bs_revisions":{"ax_rev":"1.2."}})",
         [](const bs_model& b) { EXPECT_EQ(b.ax_build, 0); }},
        {"ax_rev without dots", R"({"msg_type":"beat_vantri_e","bs_revisions":{"ax_rev":"7"}})",
         [](const bs_model& b) { EXPECT_EQ(b.ax_build, 7); }},
        {"enabled as the number 1 is not true", R"({"msg_type":"beat_vantri_e","transmitter":{"enabled":1}})",
         [](const bs_model& b) { EXPECT_EQ(b.dl_status, 2u); }},
        {"band phy elements use the integer rule",
         R"({"msg_type":"beat_vantri_e","receiver":{"bands":[{"ul_bitrates":[21.5,"24",26]}]}})",
         [](const bs_model& b) { EXPECT_EQ(b.ul_bitrates, phys({0, 0, 26})); }},
        {"latitude without longitude", R"({"msg_type":"beat_vantri_e","latitude":55.7})",
         [](const bs_model& b) {
             EXPECT_DOUBLE_EQ(b.latitude, 55.7);
             EXPECT_EQ(b.longitude, 0.0);
             // Latitude alone decides whether a position was reported: it is enough to stamp the
             // time, and the missing longitude reads 0. The next case shows that longitude without
             // latitude changes neither field.
             EXPECT_EQ(b.gps_lasttime.toMSecsSinceEpoch(), kNowMs);
         }},
        {"longitude alone is ignored", R"({"msg_type":"beat_vantri_e","longitude":37.6})",
         [](const bs_model& b) {
             EXPECT_EQ(b.longitude, 0.0);
             EXPECT_EQ(b.gps_lasttime.toMSecsSinceEpoch(), 0);
         }},
        {"huge temperature does not overflow", R"({"msg_type":"beat_vantri_e","temperature":1e30})",
         [](const bs_model& b) { EXPECT_EQ(b.temperature, 0); }},
        {"legacy with a transmitter", R"({"msg_type":"beat_tolva","station_id":12,"tolva_state":4,"temperature":20.9,
            "time_published":1700000000,"receiver_0":{"transmitter":3,"busyness":5.5,"busyness_aver":2.2,"noise":-118.7},
            "dl_bitrates":[0, 1.6, "2"],"ul_bitrates":[21],"dl_base_freq":[869000000],
            "artix_rev":5,"belvo_rev":"b1","ax_rev":"3.4.56","bs_id":99,"fpga_temperature":40})",
         [](const bs_model& b) {
             EXPECT_EQ(b.bs_type, QStringLiteral("TOLVA"));
             // The legacy layout takes the station number from station_id; the bs_id of 99 in the
             // same message is ignored.
             EXPECT_EQ(b.bs_id, 12u);
             EXPECT_EQ(b.bs_state, 4);
             EXPECT_EQ(b.temperature, 20);
             // The message does carry 40, so this proves that the key is not read in the legacy
             // layout.
             EXPECT_EQ(b.fpga_temperature, -1000) << "legacy heartbeats do not report it";
             EXPECT_EQ(b.last_hb_time.toSecsSinceEpoch(), 1700000000);
             // Here transmitter is a number, and 3 counts as on. The last case shows that 0 counts
             // as off.
             EXPECT_EQ(b.dl_status, 1u);
             EXPECT_EQ(b.dl_busyness, 5u);
             EXPECT_EQ(b.dl_aver_busyness, 2);
             EXPECT_EQ(b.noise, -118);
             // These top-level lists are rounded and accept numeric text, so 1.6 and "2" both give
             // 2. The bitrates inside bands follow a stricter rule, where 21.5 and "24" give 0.
             EXPECT_EQ(b.dl_bitrates, phys({0, 2, 2}));
             EXPECT_EQ(b.ul_bitrates, phys({21}));
             EXPECT_EQ(b.dl_base_freqs, QList<quint32>{869000000u});
             // artix_rev takes the first place, which fpga_rev holds in the full layout.
             EXPECT_EQ(b.rev_list, (QList<QString>{"5", "b1", "3.4.56"}));
             EXPECT_EQ(b.ax_build, 56);
             EXPECT_TRUE(b.ul_bands.isEmpty());
         }},
        {"legacy without receiver_0 or ax_rev", R"({"msg_type":"beat_x","station_id":1})",
         [](const bs_model& b) {
             EXPECT_EQ(b.dl_status, 2u);
             EXPECT_EQ(b.dl_busyness, 0u);
             EXPECT_EQ(b.noise, 0);
             // Unlike the full layout, a missing ax_rev adds no empty entry, so the list has two
             // items and code that reads a third must check the size first.
             EXPECT_EQ(b.rev_list, (QList<QString>{"0", ""}));
             EXPECT_EQ(b.ax_build, 0);
             EXPECT_TRUE(b.mode.isEmpty());
         }},
        {"legacy transmitter 0 is off", R"({"msg_type":"beat_x","receiver_0":{"transmitter":0}})",
         [](const bs_model& b) { EXPECT_EQ(b.dl_status, 2u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoding happens inside the loop, while the fixed clock is still in scope, so cases may
        // compare times with kNowMs.
        c.check(decode(c.json));
    }
}
