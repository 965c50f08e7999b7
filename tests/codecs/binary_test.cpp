// Protocol-buffer station messages decoded from bytes made by protoc's own encoder
// (fixtures/make_fixtures.sh), compared field by field.
#include <gtest/gtest.h>

#include "binary_parser.h"
#include "clock.h"
#include "codec_test_support.h"

using binary_parser::Parser;
using codectest::fixture;

namespace {
// Checks how a station's binary body becomes an uplink or heartbeat model. A Parser decodes the
// body it is constructed with; GetError tells whether decoding failed, IsPayload and IsHeartBeat
// tell which kind it holds, and GetPayload or GetHeartBeat returns the model. The tests ask for
// the kind first, because the getters answer with a default model for a rejected body. This
// constant is the clock's reading in milliseconds where a test checks a time taken from the clock.
constexpr qint64 kNowMs = 1700000999000;
}

TEST(BinaryMessages, GenerationCUplink)
{
    // Has to be in place before the parser runs: time_saved comes from the clock, while
    // time_detected comes from the message.
    tarvex::FixedClockScope clock(kNowMs);
    const Parser p(fixture("ul_vantri_c.bin"));
    ASSERT_EQ(p.GetError(), "");
    ASSERT_TRUE(p.IsPayload());
    EXPECT_FALSE(p.IsHeartBeat());
    const ultr_model m = p.GetPayload();
    EXPECT_TRUE(m.binary_mark);
    EXPECT_EQ(m.generation, 0u);
    EXPECT_EQ(m.station_id, 7u);
    EXPECT_EQ(m.crc_internal, 4660u);
    EXPECT_TRUE(m.f_system);
    EXPECT_TRUE(m.f_ack);
    EXPECT_TRUE(m.f_multi);
    EXPECT_EQ(m.iterator, 5u);
    EXPECT_EQ(m.freq, 868800);
    EXPECT_EQ(m.modem_id, 11259375u);
    EXPECT_EQ(m.payload, QByteArray::fromHex("0102030405060708"));
    EXPECT_EQ(m.phy, UL_DBPSK_50_PROT_C);
    EXPECT_EQ(m.rssi, -118.0f);
    EXPECT_EQ(m.snr, 14.0f);
    EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 1700000000250);
    EXPECT_EQ(m.time_saved.toMSecsSinceEpoch(), kNowMs);
    // Generation C leaves the crypto fields at 0; the generation E message below fills them and
    // leaves the f_ flags and the iterator unset.
    EXPECT_EQ(m.crypto_flags, 0u);
    EXPECT_EQ(m.crc_external, 0u);
}

TEST(BinaryMessages, GenerationEUplinkKeepsWholeFlags)
{
    const Parser p(fixture("ul_vantri_e.bin"));
    ASSERT_TRUE(p.IsPayload());
    const ultr_model m = p.GetPayload();
    EXPECT_EQ(m.generation, 2u);
    // 300 does not fit a byte; cut to 8 bits it would read 44.
    EXPECT_EQ(m.crypto_flags, 300u);
    EXPECT_EQ(m.crypto_iter, 12u);
    EXPECT_EQ(m.crypto_mic, 99u);
    EXPECT_FALSE(m.f_system || m.f_ack || m.f_multi);
    EXPECT_EQ(m.iterator, 0u);
    // This is 2^31, which a signed 32-bit id would turn negative.
    EXPECT_EQ(m.modem_id, 2147483648u);
    EXPECT_EQ(m.station_id, 12u);
    EXPECT_EQ(m.payload, QByteArray::fromHex("a1b2c3d4e5f60718"));
    EXPECT_EQ(m.phy, UL_DBPSK_50_PROT_E);
    EXPECT_EQ(m.snr, -3.0f);
    EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 1999);
}

TEST(BinaryMessages, FullHeartbeat)
{
    tarvex::FixedClockScope clock(kNowMs);
    const Parser p(fixture("hb_full.bin"));
    ASSERT_TRUE(p.IsHeartBeat());
    EXPECT_FALSE(p.IsPayload());
    const bs_model b = p.GetHeartBeat();
    EXPECT_EQ(b.bs_id, 4001u);
    EXPECT_EQ(b.bs_state, 3);
    EXPECT_EQ(b.bs_type, QStringLiteral("KALDRI"));
    EXPECT_EQ(b.mode, QStringLiteral("normal"));
    // Latitude present with the value 0.0: the position counts as reported.
    EXPECT_EQ(b.latitude, 0.0);
    EXPECT_EQ(b.longitude, 0.0);
    // A reported position is stamped with the clock, even when the coordinates are 0.0; in the
    // minimal heartbeat below gps_lasttime stays at epoch 0.
    EXPECT_EQ(b.gps_lasttime.toMSecsSinceEpoch(), kNowMs);
    EXPECT_EQ(b.rev_list, (QList<QString>{"17", "b7", "1.2.345"}));
    // The last part of the revision 1.2.345 is taken as the build number.
    EXPECT_EQ(b.ax_build, 345);
    EXPECT_EQ(b.hw_rev, QStringLiteral("hw3"));
    EXPECT_EQ(b.fpga_temperature, 51);
    EXPECT_EQ(b.temperature, -7);
    // 2^32 - 1 seconds; read as signed it would be -1, a time before 1970.
    EXPECT_EQ(b.last_hb_time.toSecsSinceEpoch(), 4294967295LL) << "time_published is taken as unsigned";

    ASSERT_EQ(b.ul_bands.size(), 2);
    // Uplink plans keep their upper bits, 64 and 128, while the downlink plan below is cut to its
    // low six bits, so 65 becomes 1.
    EXPECT_EQ(b.ul_bands[0].freq_plan, 64);
    EXPECT_EQ(b.ul_bands[1].freq_plan, 128);
    EXPECT_EQ(b.ul_bands[0].bitrates, (QList<vantri_phy_channel_t>{UL_DBPSK_50_PROT_D, UL_DBPSK_400_PROT_D}));
    EXPECT_FLOAT_EQ(b.ul_bands[0].noise, -120.6f);
    // Matches the first uplink band, whose -120.6 is cut toward zero; ul_bitrates repeats that
    // band's list too.
    EXPECT_EQ(b.noise, -120);
    EXPECT_EQ(b.ul_bitrates, b.ul_bands[0].bitrates);
    EXPECT_EQ(b.ul_base_freqs, (QList<quint32>{868800000u, 869100000u}));

    EXPECT_EQ(b.dl_status, 1u);
    EXPECT_EQ(b.dl_busyness, 12u);
    EXPECT_EQ(b.dl_aver_busyness, 3);
    EXPECT_TRUE(b.lbt);
    EXPECT_EQ(b.max_duty_cycle, 10);
    EXPECT_EQ(b.max_power, 27);
    EXPECT_EQ(b.dl_base_freqs, (QList<quint32>{4294967295u, 869525000u}));
    ASSERT_EQ(b.dl_bands.size(), 1);
    EXPECT_EQ(b.dl_bands[0].freq_plan, 1) << "65 & 0x3F";
    EXPECT_EQ(b.dl_bitrates, (QList<vantri_phy_channel_t>{DL_PSK_200, DL_PSK_500}));

    ASSERT_EQ(b.stats.size(), 2);
    EXPECT_EQ(b.stats[0].bs_id, 4001u);
    EXPECT_EQ(b.stats[0].ts.toSecsSinceEpoch(), 1700000040);
    EXPECT_EQ(b.stats[0].period, 60);
    EXPECT_EQ(b.stats[0].ul_total, 120);
    EXPECT_EQ(b.stats[0].ul_modems_total, 33);
    EXPECT_EQ(b.stats[0].ul_aver_rssi, -110);
    EXPECT_EQ(b.stats[0].aver_noise, -121);
    EXPECT_EQ(b.stats[0].dl_total, 9);
    EXPECT_EQ(b.stats[0].dl_modems_total, 4);
    EXPECT_EQ(b.stats[0].dl_aver_power, 20);
    EXPECT_EQ(b.stats[1].period, 3600);
    EXPECT_EQ(b.stats[1].ul_total, 7000);

    EXPECT_EQ(b.sim_number, QStringLiteral("+70001112233"));
    EXPECT_FLOAT_EQ(b.gsm_balance, 12.5f);
    EXPECT_EQ(b.gsm_rssi, 0.0f) << "a balance or rssi text that is not a number reads 0";
    // The mark is set on binary uplinks, not on heartbeats.
    EXPECT_FALSE(b.binary_mark);
}

TEST(BinaryMessages, MinimalHeartbeatKeepsDefaults)
{
    const Parser p(fixture("hb_minimal.bin"));
    ASSERT_TRUE(p.IsHeartBeat());
    const bs_model b = p.GetHeartBeat();
    EXPECT_EQ(b.bs_id, 77u);
    EXPECT_TRUE(b.rev_list.isEmpty()) << "no bs_revisions: nothing appended";
    EXPECT_EQ(b.ax_build, 0);
    EXPECT_EQ(b.gps_lasttime.toMSecsSinceEpoch(), 0);
    EXPECT_EQ(b.latitude, 0.0);
    EXPECT_EQ(b.dl_status, 2u);
    EXPECT_EQ(b.fpga_temperature, 0) << "binary heartbeats always carry the field";
    EXPECT_TRUE(b.ul_bands.isEmpty());
}

TEST(BinaryMessages, RejectedBodies)
{
    struct Case { const char* name; QByteArray body; std::string error; };
    // There are two kinds of refusal: a body whose type and content disagree decodes without an
    // error but counts as neither kind, while an undecodable one reports its size in bytes, such
    // as 20 for the JSON text. No bytes at all is a valid protobuf message with every field unset.
    // A fixture file that is missing yields 15 bytes of text, so its size would not match.
    const Case cases[] = {
        {"heartbeat type with a payload", fixture("mismatch_hb_type_with_payload.bin"), ""},
        {"payload type with a heartbeat", fixture("mismatch_pl_type_with_heartbeat.bin"), ""},
        {"empty body: valid but empty", QByteArray(), ""},
        {"truncated", fixture("truncated.bin"), "cannot parse from binary array, size= 76"},
        {"garbage", fixture("garbage.bin"), "cannot parse from binary array, size= 5"},
        {"invalid UTF-8 text", fixture("bad_utf8.bin"), "cannot parse from binary array, size= 6"},
        {"JSON text", QByteArray("{\"msg_type\":\"msg_c\"}"), "cannot parse from binary array, size= 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parser p(c.body);
        EXPECT_EQ(p.GetError(), c.error);
        EXPECT_FALSE(p.IsPayload());
        EXPECT_FALSE(p.IsHeartBeat());
        // The getters can still be called after a refusal and return default models, so bs_id is
        // 0.
        EXPECT_FALSE(p.GetPayload().binary_mark);
        EXPECT_EQ(p.GetHeartBeat().bs_id, 0u);
    }
}
