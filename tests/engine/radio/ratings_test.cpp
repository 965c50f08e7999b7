// Station ratings, downlink signal state, the downlink station choice, frequencies, power
// steps and speed helpers.
#include <cmath>

#include "radio_support.h"

using namespace radiotest;
using St = vantri_dev_model::bs_state;

// Gives the rating and station-choice tests one engine with device 1 and six stations. Stations 7,
// 11 and 12 are usable; 8, 9 and 10 each differ from them in a single field, so a row that names
// one of them tests one ground for refusal. Tests fill the device's bs_data through st(), call the
// device directly and read the result back.
class Ratings : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        bs_model offline = station(8);
        offline.online_status = 2;
        bs_model txOff = station(9);
        txOff.dl_status = 2;
        bs_model foreign = station(10);
        foreign.dl_foreigh_access = 0;
        c.stations = {station(7), offline, txOff, foreign, station(11), station(12)};
        vantri_dev_model d = device(1);
        d.dl_base_freq = 868800000;
        c.devices = {d};
        build(c);
    }
    // Indexing the map adds a missing entry, so merely calling st() changes the device. Checks
    // that no entry exists must go through model().bs_data instead.
    St& st(quint32 bs)
    {
        St& s = dev(1).mutable_model().bs_data[bs];
        s.bs_id = bs;
        return s;
    }
};

// A lost downlink costs 100 points, or 200 once the last delivery is long past: 350 falls to 250
// after 300 s but to 150 after 660 s. The rating is unsigned, so 50 must stop at 0 instead of
// wrapping round. A station that never delivered pays the smaller price.
TEST_F(Ratings, ReduceOnLostDownlinks)
{
    struct Row {
        const char* name;
        quint32 rating;
        qint64 lastDeliveryAgo;  // -1: never
        quint32 expected;
    } rows[] = {
        {"50, delivered 5 min ago", 50, 300, 0},
        {"350, delivered 5 min ago", 350, 300, 250},
        {"350, delivered 11 min ago", 350, 660, 150},
        {"350, never delivered", 350, -1, 250},
    };
    for (const Row& r : rows) {
        st(7).rating = r.rating;
        st(7).last_success_dl_ts = r.lastDeliveryAgo < 0 ? QDateTime() : now().addSecs(-r.lastDeliveryAgo);
        dev(1).reduceBSRating(7, VantriDevicePort::DL_LOST);
        EXPECT_EQ(st(7).rating, r.expected) << r.name;
    }
    st(7).rating = 300;
    dev(1).reduceBSRating(7, VantriDevicePort::DL_DELIVERED);
    EXPECT_EQ(st(7).rating, 300u) << "only DL_LOST lowers";
}

// The cap follows the speed of the last downlink sent: from 350 a delivery leads to 400 after 500
// bit/s and to 450 after 5000 bit/s. It applies even when the reason adds nothing, which is why
// RATING_LOW brings 450 down to 400. The three unusable stations start at 450 so that a cap
// wrongly applied to them would show.
TEST_F(Ratings, IncreaseStepsAndCaps)
{
    struct Row {
        const char* name;
        quint32 bs;
        quint32 rating;
        VantriDevicePort::BS_RATING_CHANGE_REASONS reason;
        vantri_phy_channel_t lastPhy;
        quint32 expected;
    } rows[] = {
        {"delivered, 500 bit/s cap", 7, 350, VantriDevicePort::DL_DELIVERED, DL_PSK_500, 400},
        {"delivered, 5000 bit/s cap", 7, 350, VantriDevicePort::DL_DELIVERED, DL_PSK_5000, 450},
        {"rating low at 99", 7, 99, VantriDevicePort::RATING_LOW, DL_PSK_500, 119},
        {"rating low at 100", 7, 100, VantriDevicePort::RATING_LOW, DL_PSK_500, 100},
        {"rating low at 450 is capped", 7, 450, VantriDevicePort::RATING_LOW, DL_PSK_500, 400},
        {"good uplink", 7, 100, VantriDevicePort::UL_SNR_GOOD, DL_PSK_500, 110},
        {"best downlink", 7, 100, VantriDevicePort::DL_SNR_BEST, DL_PSK_500, 120},
        {"lost is not an increase", 7, 100, VantriDevicePort::DL_LOST, DL_PSK_500, 100},
        {"offline station untouched", 8, 450, VantriDevicePort::DL_DELIVERED, DL_PSK_500, 450},
        {"transmitter off untouched", 9, 450, VantriDevicePort::DL_DELIVERED, DL_PSK_500, 450},
        {"not allowed untouched", 10, 450, VantriDevicePort::DL_DELIVERED, DL_PSK_500, 450},
    };
    for (const Row& r : rows) {
        st(r.bs).rating = r.rating;
        // Has to precede the increase, which takes its cap from the phy recorded here.
        dev(1).setLastSentDl(r.bs, r.lastPhy);
        dev(1).increaseBSRating(r.bs, r.reason);
        EXPECT_EQ(st(r.bs).rating, r.expected) << r.name;
    }
}

// Naming a station clears the ratings of the others even when the device has no entry for the
// named one: 100 and 300 both become 0 for station 12. Station 11, which has an entry, then gets
// 600, above what the increases in IncreaseStepsAndCaps reach.
TEST_F(Ratings, NamedStationBecomesTheOnlyMain)
{
    st(7).rating = 100;
    st(11).rating = 300;
    dlapp_model dl;
    dl.modem_id = 1;
    dl.station_id = 12;
    dev(1).queue_dlapp(dl, true);
    EXPECT_EQ(st(7).rating, 0u);
    EXPECT_EQ(st(11).rating, 0u);
    EXPECT_FALSE(dev(1).model().bs_data.contains(12)) << "no entry is added";
    dl.station_id = 11;
    dev(1).queue_dlapp(dl, true);
    EXPECT_EQ(st(11).rating, 600u);
}

// A report carries no station id. It is credited to the station of the last sent downlink, here 7,
// and dropped while that station has no entry. Later reports weigh 30 percent against 70 for the
// old average: 0.7*20 + 0.3*10 = 17 for the SNR, and -117 for the level.
TEST_F(Ratings, DownlinkSignalReports)
{
    dev(1).setLastSentDl(7, DL_PSK_500);
    dev(1).set_last_dl_snr(10, 0);
    EXPECT_TRUE(dev(1).model().bs_data.isEmpty()) << "no entry is added";
    st(7);
    dev(1).mutable_model().prot_model.dl_phy = DL_PSK_500;
    dev(1).set_last_dl_snr(10, 0);
    EXPECT_FLOAT_EQ(st(7).aver_dl_nsnr, 20.0f) << "first report: 10 + 10*log10(500/50)";
    EXPECT_FLOAT_EQ(st(7).aver_dl_rssi, -120.0f) << "noise 0 leaves the level";
    dev(1).set_last_dl_snr(0, -110);
    EXPECT_FLOAT_EQ(st(7).aver_dl_nsnr, float(0.7 * 20.0 + 0.3 * 10.0));
    EXPECT_FLOAT_EQ(st(7).aver_dl_rssi, float(0.7 * -120.0 + 0.3 * -110.0));
    dev(1).mark_dl_success(true);
    EXPECT_EQ(st(7).last_success_dl_ts, now());
    EXPECT_EQ(dev(1).model().last_success_dl_time, now());
}

// Station 12 has the highest uplink SNR, 50, but was last heard 61 s ago, so it gains nothing and
// does not take the best-uplink reward from 7. Station 11 gains 10 for a good uplink and 20 for
// the best downlink.
TEST_F(Ratings, IncreaseAllRewardsGoodAndBestStations)
{
    St& a = st(7);
    a.last_hb_ts = now();
    a.aver_snr = 45;
    a.rating = 100;
    St& b = st(11);
    b.last_hb_ts = now();
    b.aver_snr = 30;
    b.aver_dl_nsnr = 5;
    b.rating = 100;
    St& c = st(12);
    c.last_hb_ts = now().addSecs(-61);
    c.aver_snr = 50;
    c.rating = 100;
    QMetaObject::invokeMethod(&dev(1), "increaseAllBSRatings");
    EXPECT_EQ(st(7).rating, 140u) << "high + best uplink";
    EXPECT_EQ(st(11).rating, 130u) << "good + best downlink";
    EXPECT_EQ(st(12).rating, 100u) << "not heard for 61 s";
}

class StationChoice : public Ratings {};

// The first row ties 7 and 11 at rating 400, so downlink SNR 9 beats 5, while 12 loses on its
// rating despite better signals. With dl_messages_per_ack at 0 on revision 5 the rating is passed
// over and uplink SNR 20 beats 1. A station silent for 7201 s loses in spite of rating 600. Each
// error comes with station 0.
TEST_F(StationChoice, ErrorsAndOrder)
{
    struct Cand {
        quint32 bs;
        quint32 rating;
        float dl_snr, ul_snr;
        qint64 heardAgo;
    };
    struct Row {
        const char* name;
        std::vector<Cand> cands;
        int dl_messages_per_ack;
        VantriDevicePort::BS_ERRORS err;
        quint32 best;
    } rows[] = {
        {"rating, then downlink SNR", {{7, 400, 5, 1, 0}, {11, 400, 9, 0, 0}, {12, 100, 20, 30, 0}}, 1,
         VantriDevicePort::BS_OK, 11},
        {"uplink SNR alone on revision 5 without acks", {{7, 400, 5, 1, 0}, {11, 100, 9, 20, 0}}, 0,
         VantriDevicePort::BS_OK, 11},
        {"stale ones dropped, freshest kept", {{7, 600, 0, 0, 7201}, {11, 100, 0, 0, 0}}, 1, VantriDevicePort::BS_OK,
         11},
        {"nobody online", {{8, 100, 0, 0, 0}}, 1, VantriDevicePort::BS_NO_ONLINE, 0},
        {"not allowed", {{10, 100, 0, 0, 0}}, 1, VantriDevicePort::BS_NO_ONLINE, 0},
        {"transmitter off", {{9, 100, 0, 0, 0}}, 1, VantriDevicePort::BS_DL_DISABLED, 0},
        {"unknown to the manager", {{55, 100, 0, 0, 0}}, 1, VantriDevicePort::BS_NO_ONLINE, 0},
    };
    for (const Row& r : rows) {
        dev(1).mutable_model().bs_data.clear();
        dev(1).protocol().mutable_model()->dl_messages_per_ack = r.dl_messages_per_ack;
        for (const Cand& c : r.cands) {
            St& s = st(c.bs);
            s.rating = c.rating;
            s.aver_dl_nsnr = c.dl_snr;
            s.aver_snr = c.ul_snr;
            s.last_hb_ts = now().addSecs(-c.heardAgo);
        }
        // Preset to a value that no row expects, so a call that leaves err untouched fails.
        VantriDevicePort::BS_ERRORS err = VantriDevicePort::BS_OTHER;
        EXPECT_EQ(dev(1).get_best_bs_for_dl(&err), r.best) << r.name;
        EXPECT_EQ(err, r.err) << r.name;
    }
}

// Station 7 is online and just heard, which leaves the 433 MHz base frequency as the reason for
// refusal.
TEST_F(StationChoice, WrongFrequencyGivesNoDlFreq)
{
    dev(1).mutable_model().dl_base_freq = 433000000;
    st(7).last_hb_ts = now();
    VantriDevicePort::BS_ERRORS err = VantriDevicePort::BS_OK;
    EXPECT_EQ(dev(1).get_best_bs_for_dl(&err), 0u);
    EXPECT_EQ(err, VantriDevicePort::BS_NO_DL_FREQ);
}

// In the row notes F is the received uplink frequency, U and D are the uplink and downlink base,
// and E is the frequency expected from the device. In the third row F = U + 2000 and E = U + 1500
// leave 500. Divisions drop the fraction, as in 15*1500/255 = 88. Without a base frequency the
// result is 0, although D/U would then be 0/0.
TEST_F(StationChoice, DownlinkOffsetBranches)
{
    struct Row {
        const char* name;
        int ver;
        quint32 gen;
        vantri_phy_channel_t phy;
        qint32 F_minus_U;
        quint32 id, crc;
        quint16 plan;
        qint32 ul_base;
        double expected;  // F - E when D == U
    } rows[] = {
        // E = F + (300 mod 226)*100 - 25000 = F - 17600
        {"rev 4, gen 0, low band", 4, 0, UL_DBPSK_50_PROT_C, 1000, 300, 0, 0, 868800000, 17600},
        // E = F + 7400 + 2500
        {"rev 4, gen 0, high band", 4, 0, UL_DBPSK_50_PROT_C, 26000, 300, 0, 0, 868800000, -9900},
        // E = U + ((10+5) mod 226)*100
        {"rev 4, gen 1, low band", 4, 1, UL_DBPSK_50_PROT_D, 2000, 10, 5, 0, 868800000, 500},
        // E = U + ((10+5) mod 210)*100 + 1600
        {"rev 4, 3200 bit/s", 4, 1, UL_DBPSK_3200_PROT_D, 5000, 10, 5, 0, 868800000, 1900},
        // E = U - 750 + 0 + (15*1500/255 = 88) + 0
        {"rev 5, gen 1", 5, 1, UL_DBPSK_50_PROT_D, 0, 10, 5, 0, 868800000, 662},
        // s = -1 (bits 13-15 = 7): E = U - 750 + 88 - 800
        {"rev 5, negative step", 5, 1, UL_DBPSK_50_PROT_D, 0, 10, 5, 0xE000, 868800000, 1462},
        // step 6400, w = (6400-2000-100)/2 = 2150, off = 15*2150/255 = 126; F <= U: E = U - 126
        {"generation 2 below the base", 5, 2, UL_DBPSK_50_PROT_E, 0, 10, 5, 0, 868800000, 126},
        {"no base frequency", 5, 1, UL_DBPSK_50_PROT_D, 0, 10, 5, 0, 0, 0},
    };
    for (const Row& r : rows) {
        vantri_dev_model& m = dev(1).mutable_model();
        m.vantri_ver = r.ver;
        m.ul_base_freq = r.ul_base;
        m.dl_base_freq = r.ul_base;
        m.freq_plan = r.plan;
        ultr u = uplink(r.id, 7, 1, QByteArray(8, '\0'), 0, r.phy);
        u.get_mutable_model().generation = r.gen;
        u.get_mutable_model().crc_internal = r.crc;
        u.get_mutable_model().freq = r.ul_base + r.F_minus_U;
        EXPECT_DOUBLE_EQ(dev(1).get_dl_offset(u), r.expected) << r.name;
    }
    // The offset is scaled to downlink hertz: D/U.
    vantri_dev_model& m = dev(1).mutable_model();
    m.vantri_ver = 4;
    m.ul_base_freq = 868800000;
    // The product 1737600000 still fits a 32-bit int, and the sum is 1303200000. The 17600 Hz of
    // the first row thus become 26400 Hz.
    m.dl_base_freq = 2 * 868800000 / 2 + 868800000 / 2;  // 1.5 U
    ultr u = uplink(300, 7, 1, QByteArray(8, '\0'), 0, UL_DBPSK_50_PROT_C);
    u.get_mutable_model().generation = 0;
    u.get_mutable_model().freq = 868800000 + 1000;
    EXPECT_DOUBLE_EQ(dev(1).get_dl_offset(u), 17600.0 * m.dl_base_freq / 868800000);
}

// The expected frequency is U + (10 + 5)*100 = U + 1500. An offset of 10600 Hz is dropped without
// adding a station entry, while -10500 is kept, so the limit is inclusive.
TEST_F(StationChoice, FrequencyOffsetIsStoredWithin10500Hz)
{
    vantri_dev_model& m = dev(1).mutable_model();
    m.vantri_ver = 4;
    ultr u = uplink(10, 7, 1, QByteArray(8, '\0'), 0, UL_DBPSK_50_PROT_D);
    u.get_mutable_model().crc_internal = 5;
    u.get_mutable_model().freq = m.ul_base_freq + 1500 + 10600;  // offset 10600
    dev(1).update_freq_offset(u);
    EXPECT_FALSE(m.bs_data.contains(7));
    u.get_mutable_model().freq = m.ul_base_freq + 1500 - 10500;  // offset -10500
    dev(1).update_freq_offset(u);
    EXPECT_DOUBLE_EQ(m.bs_data.value(7).f_offset, -10500.0);
    u.get_mutable_model().phy = UL_DBPSK_3200_PROT_D;  // fast: nothing
    // By the revision 4 formula for 3200 bit/s this uplink would be off by -3100 Hz, well inside
    // the limit. The old value therefore survives because of the speed, not the size of the
    // offset.
    u.get_mutable_model().freq = m.ul_base_freq;
    dev(1).update_freq_offset(u);
    EXPECT_DOUBLE_EQ(m.bs_data.value(7).f_offset, -10500.0);
}

// In revision 5 the low byte of the modem id sets the distance from 868390400 Hz and its parity
// the side: 0x2C gives 101350*44/255 = 17487 Hz below, 0x2D gives 17885 Hz above.
TEST_F(StationChoice, DownlinkFrequencyPerStation)
{
    vantri_dev_model& m = dev(1).mutable_model();
    m.dl_base_freq = 868800000;
    m.vantri_ver = 4;
    EXPECT_EQ(dev(1).dl_freq_for_bs(300, 7), 868800000u + 24 * 363);
    m.vantri_ver = 5;
    m.freq_plan = 0x1A;
    m.prot_model.dl_phy = DL_DBPSK_50_PROT_E;
    const qint64 o = ((204800 - 2100) / 2) * 0x2C / 255;
    EXPECT_EQ(dev(1).dl_freq_for_bs(0x12C, 7), quint32(868800000 - 409600 - o)) << "even modem: minus";
    EXPECT_EQ(dev(1).dl_freq_for_bs(0x12D, 7), quint32(868800000 - 409600 + ((204800 - 2100) / 2) * 0x2D / 255));
    st(7).f_offset = -250.7;
    dev(1).set_dl_freq_shift(500);
    // The station's own offset and the device-wide shift are both added: 868372913 - 250.7 + 500 =
    // 868373162.3, and the conversion cuts off the fraction.
    EXPECT_EQ(dev(1).dl_freq_for_bs(0x12C, 7), quint32(868800000 - 409600 - o - 250.7 + 500));
}

// Levels are held within 0 to 26. The return value tells whether the stored level moved, not
// whether the whole step fitted: +3 at 25 ends at 26 and is still true.
TEST_F(StationChoice, PowerSteps)
{
    struct Row {
        const char* name;
        int start, delta;
        int expected;
        bool changed;
    } rows[] = {{"+3 at 25", 25, 3, 26, true}, {"+3 at 26", 26, 3, 26, false}, {"-3 at 2", 2, -3, 0, true},
                {"+1 at 10", 10, 1, 11, true}};
    for (const Row& r : rows) {
        dev(1).mutable_model().dl_strength = r.start;
        EXPECT_EQ(dev(1).changeDLpower(r.delta), r.changed) << r.name;
        EXPECT_EQ(dev(1).model().dl_strength, r.expected) << r.name;
    }
    dev(1).mutable_model().dl_strength = 26;
    EXPECT_FALSE(dev(1).setmaxDLpower());
    dev(1).mutable_model().dl_strength = 3;
    EXPECT_TRUE(dev(1).setmaxDLpower());
    EXPECT_EQ(dev(1).model().dl_strength, 26);
}

TEST_F(StationChoice, SpeedHelpers)
{
    vantri_prot_model& p = *dev(1).protocol().mutable_model();
    p.ul_phy = UL_DBPSK_400_PROT_D;
    p.ul_bitrates = {UL_DBPSK_50_PROT_D, UL_PSK_FASTDL, UL_DBPSK_3200_PROT_D};
    vantri_phy_channel_t out = DL_PSK_200;
    // The list still holds 3200 bit/s, so the false comes from the entry next in speed, which ends
    // the search instead of being skipped.
    EXPECT_FALSE(dev(1).ul_speed_not_max(&out)) << "the next faster is phy 29";
    p.ul_bitrates = {UL_DBPSK_50_PROT_D, UL_DBPSK_3200_PROT_D};
    EXPECT_TRUE(dev(1).ul_speed_not_max(&out));
    EXPECT_EQ(out, UL_DBPSK_3200_PROT_D);
    p.dl_phy = DL_PSK_500;
    p.dl_bitrates = {DL_PSK_200, DL_PSK_500};
    EXPECT_FALSE(dev(1).dl_speed_not_max(nullptr));
    EXPECT_EQ(dev(1).lowest_dl_speed(), DL_PSK_200);
    p.ul_bitrates = {UL_CARRIER, UL_DBPSK_50_PROT_D};
    EXPECT_EQ(dev(1).lowest_ul_speed(), UL_CARRIER) << "a station-side phy counts 0 bit/s";
    // With no bitrates to compare, the result has to be phy 0 rather than a read from an empty
    // list.
    p.ul_bitrates.clear();
    EXPECT_EQ(int(dev(1).lowest_ul_speed()), 0);
}
