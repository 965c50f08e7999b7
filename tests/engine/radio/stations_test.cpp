// Station heartbeats, station settings, busyness and the base-station object.
#include "radio_support.h"

using namespace radiotest;

// Feeds station heartbeats to the engine through handle_bs and reads the outcome back from the
// station object that findStation returns, from the recorder and from the queue of pending station
// statuses. The later tests use that stored station data for the questions asked of it: whether a
// downlink can go out, how long a status has lasted, and which frequency plan or bitrates suit a
// device. State builds up inside one engine, so a test either rebuilds it for each row or counts
// on what earlier calls left. The clock is moved by hand, which makes ages and durations exact.
class Stations : public RadioTest {
protected:
    void SetUp() override { build(EngineConfig{}); }
};

TEST_F(Stations, FirstHeartbeatRegistersAndAnswersOnInstanceZeroOnly)
{
    struct Row {
        const char* name;
        int instances, instance;
        bool answers;
    } rows[] = {{"single instance", 1, 0, true}, {"instance 0 of 2", 2, 0, true}, {"instance 1 of 2", 2, 1, false}};
    for (const Row& r : rows) {
        // Emptied so that hb_answers counts the answers of this row alone.
        rec = Recorder();
        EngineConfig c;
        c.instances = r.instances;
        c.instance = r.instance;
        build(c);
        bs_model hb = station(7);
        // The heartbeat itself says 0, so the 1 read back below was set by the engine.
        hb.online_status = 0;
        man->handle_bs(hb);
        ASSERT_TRUE(man->findStation(7)) << r.name;
        EXPECT_EQ(man->findStation(7)->get_model().online_status, 1u) << r.name;
        EXPECT_EQ(man->pendingBsStatuses(), 1) << r.name;
        // Instance 1 of 2 registers the station and queues its status like the others; only the
        // answer is left out.
        EXPECT_EQ(rec.hb_answers.size(), r.answers ? 1u : 0u) << r.name;
    }
}

TEST_F(Stations, HeartbeatsOlderThan60sAreStoredButDoNotMarkOnline)
{
    // Lies far outside the ages in the table, so it cannot be mistaken for one of them.
    constexpr qint64 kNoTime = -1000000;
    struct Row {
        const char* name;
        qint64 age;  // seconds; kNoTime: the heartbeat carries no valid time
        bool online;
    } rows[] = {{"60 s old", 60, true}, {"61 s old", 61, false}, {"from the future", -30, true},
                {"without a time", kNoTime, false}};
    for (const Row& r : rows) {
        SetUp();
        bs_model hb = station(7);
        // 2 is the status that set_offline leaves, so a station found online owes it to the age of
        // this heartbeat.
        hb.online_status = 2;
        // A negative age gives a time ahead of the clock: -30 becomes now plus 30 s. The default
        // QDateTime is invalid.
        hb.last_hb_time = r.age == kNoTime ? QDateTime() : now().addSecs(-r.age);
        man->handle_bs(hb);
        EXPECT_EQ(man->isBSOnline(7), r.online) << r.name;
        EXPECT_EQ(man->pendingBsStatuses(), 1) << r.name << ": stored in any case";
    }
}

TEST_F(Stations, HeartbeatKeepsServerFieldsAndZeroPositions)
{
    bs_model first = station(7);
    first.latitude = 55.7;
    first.longitude = 37.6;
    first.address = "roof";
    first.comment = "note";
    first.timezone_offset = 7200;
    first.ul_foreigh_access = 0;
    man->handle_bs(first);
    bs_model settings = first;
    settings.address = "cellar";
    settings.timezone = "Asia/Tokyo";
    // From here on the address and time zone differ from those of the first heartbeat, which shows
    // whose values win when the next one arrives.
    man->update_bs_external(settings);

    bs_model hb = station(7);
    hb.address = "from heartbeat";
    hb.ul_foreigh_access = 1;
    hb.noise = -130;
    man->handle_bs(hb);
    const bs_model& m = man->findStation(7)->get_model();
    EXPECT_EQ(m.address, QString("cellar"));
    EXPECT_EQ(m.comment, QString("note"));
    EXPECT_EQ(m.timezone, QString("Asia/Tokyo"));
    EXPECT_EQ(m.timezone_offset, 7200);
    EXPECT_EQ(m.ul_foreigh_access, 0);
    // The second heartbeat set no position, and the stored 55.7 stays: a missing position does not
    // wipe a known one.
    EXPECT_DOUBLE_EQ(m.latitude, 55.7);
    EXPECT_EQ(m.noise, -130);

    // One coordinate other than zero is enough to make the pair a position, so the longitude of 0
    // is taken over as well and replaces 37.6.
    hb.latitude = 0.0001;
    man->handle_bs(hb);
    EXPECT_DOUBLE_EQ(man->findStation(7)->get_model().latitude, 0.0001);
    EXPECT_DOUBLE_EQ(man->findStation(7)->get_model().longitude, 0.0);
}

TEST_F(Stations, BusynessAveragesAreSharedByAllStations)
{
    man->handle_bs(station(7));
    man->handle_bs(station(8));
    bs_model hb = station(7);
    hb.dl_busyness = 60;
    for (int p : {60, 3600, 86400}) {
        bs_stats s;
        s.period = p;
        hb.stats.append(s);
    }
    man->handle_bs(hb);
    const bs_model& m = man->findStation(7)->get_model();
    ASSERT_EQ(m.stats.size(), 3);
    // A sample weighs 60 / period. Starting from zero, a busyness of 60 gives 60 * 60/60 = 60 for
    // the minute, 60 * 60/3600 = 1 for the hour and 60 * 60/86400 = 0.0417 for the day.
    EXPECT_FLOAT_EQ(m.stats[0].dl_busyness, 60.0f);
    EXPECT_FLOAT_EQ(m.stats[1].dl_busyness, 1.0f);
    EXPECT_FLOAT_EQ(m.stats[2].dl_busyness, 0.041666668f);
    EXPECT_FLOAT_EQ(man->averBusynessHour(), 1.0f);
    hb.bs_id = 8;
    man->handle_bs(hb);
    // Station 8 carries on from the 1.0 that station 7 left: 1.0 * 59/60 + 60 * 1/60 = 1.9833. An
    // average of its own would have given 1.0 again.
    EXPECT_FLOAT_EQ(man->findStation(8)->get_model().stats[1].dl_busyness,
                    float(1.0 * 0.9833333333333333 + 60 * 0.016666666666666666));
}

TEST_F(Stations, HeartbeatClearsTheBinaryMark)
{
    man->handle_bs(station(7));
    ultr u = uplink(1, 7);
    u.get_mutable_model().binary_mark = true;
    man->handle_ultr(u);
    EXPECT_TRUE(man->findStation(7)->get_model().binary_mark);
    man->handle_bs(station(7));
    EXPECT_FALSE(man->findStation(7)->get_model().binary_mark);
}

TEST_F(Stations, DownlinkFrequencyQuestion)
{
    man->handle_bs(station(7));
    bs_model off = station(8);
    off.dl_status = 2;
    man->handle_bs(off);
    // The codes are 0 for yes, 1 for a station the engine does not know, 2 for a transmitter that
    // is off and 3 for a frequency the station does not list. Frequency 0 passes without being
    // listed.
    struct Row {
        const char* name;
        quint32 bs, freq;
        int code;
    } rows[] = {
        {"frequency 0", 7, 0, 0},
        {"listed frequency", 7, 868800000, 0},
        {"other frequency", 7, 868900000, 3},
        {"transmitter off", 8, 868800000, 2},
        {"unknown station", 9, 0, 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(man->isBSHasDL(r.bs, r.freq), r.code) << r.name;
    // 0x1008 is uplink plan 64 (bits 6 to 12) with downlink plan 8 (bits 0 to 5), the same value
    // the PreferredPlan tests get when nothing is proposed.
    EXPECT_EQ(man->get_preferred_freq_plan(9, *std::make_shared<VantriDev>(device(1), man.get())), 0x1008);
}

TEST_F(Stations, OfflineTimerReportsAgainWithGrowingDuration)
{
    bs_model stored = station(7);
    stored.online_status = 1;
    stored.status_duration = 500;
    EngineConfig c;
    c.stations = {stored};
    build(c);
    bs& s = *man->findStation(7);
    // The stored duration is turned back into a starting time, so the count goes on across a
    // restart of the engine.
    EXPECT_EQ(s.since(), now().addSecs(-500));
    EXPECT_EQ(s.offlineTimer().interval(), 120000);
    tarvex::Clock::advanceMs(10000);
    // The station is already online, so the period goes on: 500 s stored plus 10 s on the clock.
    s.set_online();
    EXPECT_EQ(s.get_model().status_duration, 510u);
    tarvex::Clock::advanceMs(120000);
    // A change of status starts a new period at 0, whatever the online time was.
    s.set_offline();
    EXPECT_EQ(s.get_model().online_status, 2u);
    EXPECT_EQ(s.get_model().status_duration, 0u);
    tarvex::Clock::advanceMs(120000);
    // Reporting the same status again keeps the start of the period, so the duration is the 120 s
    // since the first report.
    s.set_offline();
    EXPECT_EQ(s.get_model().status_duration, 120u);
    // Waiting and already saved statuses are added up, so the count holds wherever the batch
    // stands.
    EXPECT_EQ(man->pendingBsStatuses() + int(rec.saved_bs.size()), 2) << "each offline report is queued";
}

class PreferredPlan : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7)};
        c.devices = {device(1)};
        build(c);
    }
};

TEST_F(PreferredPlan, SlowProtocolDUplinkProposesTheOffsetStep)
{
    // The step sits in the top three bits of the plan as a two's complement number, so -2 is
    // stored as 8 - 2 = 6. Its sign is opposite to that of the measured offset. For -1000 Hz the
    // result is 0x2000 | 0x1000 | 8 = 0x3008.
    struct Row {
        const char* name;
        double f_offset;
        quint16 plan;
        quint16 expected;
    } rows[] = {
        {"-1000 Hz gives step 1", -1000, 0x1008, quint16((1 << 13) | (0x1008 & 0x1FC0) | 8)},
        {"-1400 Hz gives step 2", -1400, 0x1008, quint16((2 << 13) | (0x1008 & 0x1FC0) | 8)},
        {"+1400 Hz gives step -2 as 6", 1400, 0x1008, quint16((6 << 13) | (0x1008 & 0x1FC0) | 8)},
        {"already on step 1", -1000, quint16((1 << 13) | 0x1008), 0x1008},
        {"+3300 Hz: no uplink proposal", 3300, 0x1008, 0x1008},
        {"-3300 Hz: no uplink proposal", -3300, 0x1008, 0x1008},
    };
    for (const Row& r : rows) {
        VantriDev& d = dev(1);
        // The rows share one device, so plan and offset are both set anew each time.
        d.mutable_model().freq_plan = r.plan;
        d.mutable_model().bs_data[7].bs_id = 7;
        d.mutable_model().bs_data[7].f_offset = r.f_offset;
        EXPECT_EQ(d.get_preferred_freq_plan(7), r.expected) << r.name;
    }
}

TEST_F(PreferredPlan, BandScansPickTheLastPassingBand)
{
    VantriDev& d = dev(1);
    d.protocol().mutable_model()->ul_phy = UL_DBPSK_50_PROT_E;  // not generation D: scanned
    d.protocol().mutable_model()->dl_phy = DL_PSK_500;
    d.mutable_model().freq_plan = 0x0048;  // uplink plan 1, downlink plan 8
    auto& st = d.mutable_model().bs_data[7];
    st.bs_id = 7;
    st.aver_snr = 40;
    st.aver_rssi = -90;  // noise -130
    bs_model& m = man->findStation(7)->get_mutable_model();
    ul_and_dl_band a, b, c2;
    a.freq_plan = 2 << 6;
    a.bitrates = {UL_DBPSK_50_PROT_E};
    a.noise = -130;
    b.freq_plan = 3 << 6;
    b.bitrates = {UL_DBPSK_50_PROT_E};
    b.noise = -128;
    m.ul_bands = {a, b};
    // Band b wins although its noise of -128 is worse than the -130 of band a: order decides, not
    // quality. The result is 3 * 64 + 8 = 0xC8.
    EXPECT_EQ(d.get_preferred_freq_plan(7), quint16((3 << 6) | 8)) << "the later band wins";
    c2.freq_plan = 9;
    c2.bitrates = {DL_PSK_500};
    m.dl_bands = {c2};
    EXPECT_EQ(d.get_preferred_freq_plan(7), quint16((3 << 6) | 9));
    m.ul_bands.clear();
    // Without uplink bands the uplink part falls back to 0x1000 and not to the device's own plan
    // 1, while the downlink proposal of 9 stands.
    EXPECT_EQ(d.get_preferred_freq_plan(7), quint16(0x1000 | 9));
    c2.freq_plan = 8;
    m.dl_bands = {c2};
    EXPECT_EQ(d.get_preferred_freq_plan(7), 0x1008) << "bands on the device's plans propose nothing";
}

TEST_F(PreferredPlan, PhySupport)
{
    VantriDev& d = dev(1);
    bs_model& m = man->findStation(7)->get_mutable_model();
    m.ul_bitrates = {UL_DBPSK_50_PROT_D, UL_DBPSK_400_PROT_D};
    m.dl_bitrates = {DL_PSK_500};
    // Both start as the opposite of what the successful call below must leave, so the checks after
    // it show that it writes them.
    bool ul = false, dl = true;
    EXPECT_FALSE(d.is_device_phy_supported(7, &ul, &dl)) << "the device's DL_PSK_200 is missing";
    EXPECT_FALSE(ul);
    EXPECT_TRUE(dl);
    m.dl_bitrates = {DL_PSK_200};
    EXPECT_TRUE(d.is_device_phy_supported(7, &ul, &dl));
    EXPECT_TRUE(ul) << "400 bit/s is listed by both";
    EXPECT_FALSE(dl);
    EXPECT_FALSE(d.is_device_phy_supported(99, &ul, &dl)) << "unknown station";
}
