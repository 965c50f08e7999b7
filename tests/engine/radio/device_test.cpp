// The device engine's uplink judgement: time rules at their bounds, copy folding across
// stations, per-station signal state, time-zone mismatch and model updates.
#include <cmath>

#include "radio_support.h"

using namespace radiotest;

class DeviceUplinks : public RadioTest {
protected:
    // The table tests call this again for each row to get a fresh engine, so it must build
    // everything a row depends on.
    void SetUp() override
    {
        EngineConfig c;
        bs_model s7 = station(7), s8 = station(8);
        s8.timezone_offset = 3600;
        c.stations = {s7, s8};
        c.devices = {device(0x10)};
        build(c);
    }
    // The overload for temporaries serves tests that need only the returned verdict. Tests that
    // read the type or comment left by the judgement must keep the uplink in a variable and use
    // the other one.
    bool feed(ultr&& u) { return dev(0x10).judgeUplink(u); }
    bool feed(ultr& u) { return dev(0x10).judgeUplink(u); }
    // The delay is the time between detection and saving, so an uplink detected 119 s ago with a
    // delay of 119 was saved just now. A different header makes a different packet; the same
    // header from two stations makes a copy.
    ultr at_(qint64 detectedOffsetS, qint64 delayS = 0, quint8 header = 1, quint32 bs = 7)
    {
        ultr u = uplink(0x10, bs, header);
        u.get_mutable_model().time_detected = now().addSecs(detectedOffsetS);
        u.get_mutable_model().time_saved = now().addSecs(detectedOffsetS + delayS);
        return u;
    }
};

TEST_F(DeviceUplinks, TimeRulesAtTheirBounds)
{
    struct Row {
        const char* name;
        qint64 detected;  // seconds from now, after a first uplink detected now
        qint64 delay;
        bool taken;
    } rows[] = {
        {"120 s older than the newest is judged at once", -120, 0, true},
        {"121 s older goes to the duplicate test", -121, 0, false},
        {"waited 120 s longer than the previous", 0, 120, true},
        {"waited 121 s longer than the previous", 0, 121, false},
    };
    for (const Row& r : rows) {
        // The newest detection time and the previous delay live in the device, so without a
        // rebuild one row would set the bounds of the next.
        SetUp();
        ASSERT_TRUE(feed(at_(0, 0, 1)));
        ultr u = at_(r.detected, r.delay, 2);
        EXPECT_EQ(feed(u), r.taken) << r.name;
        // A false return is not a verdict of copy: the uplink keeps type 1, while a copy found in
        // the window gets type 2 and returns true.
        EXPECT_EQ(int(u.get_model().type), 1) << r.name;
    }
}

// The first delay is 5 s, so 126 s is 121 s longer and is turned away, yet it is remembered. The
// next delay of 130 s is then only 4 s longer and passes. If refused delays were not remembered, a
// link that had become slow would be turned away each time.
TEST_F(DeviceUplinks, DelayRuleRemembersTheLongDelay)
{
    ASSERT_TRUE(feed(at_(0, 5, 1)));
    EXPECT_FALSE(feed(at_(0, 126, 2)));
    EXPECT_EQ(dev(0x10).prevUlDelay(), 126);
    EXPECT_TRUE(feed(at_(0, 130, 3)));
}

TEST_F(DeviceUplinks, FutureDetectionTimesMoveTheNewestTimeOnlyUpTo600s)
{
    struct Row {
        const char* name;
        qint64 ahead;
        bool moves;
    } rows[] = {{"600 s ahead", 600, true}, {"601 s ahead", 601, false}};
    for (const Row& r : rows) {
        SetUp();
        ASSERT_TRUE(feed(at_(0, 0, 1)));
        EXPECT_TRUE(feed(at_(r.ahead, 0, 2))) << r.name;
        EXPECT_EQ(dev(0x10).getLastULTime() == now().addSecs(r.ahead), r.moves) << r.name;
        // The next normal uplink is compared with what was kept.
        EXPECT_EQ(feed(at_(-100, 0, 3)), !r.moves) << r.name;
    }
}

TEST_F(DeviceUplinks, NewStationStartsAtRating100AndAveragesMoveBy30Percent)
{
    ultr a = at_(0, 0, 1);
    a.get_mutable_model().snr = 10.0f;
    a.get_mutable_model().phy = UL_DBPSK_400_PROT_D;  // normalised +9.03 dB
    feed(a);
    // value() returns a copy, which the reference keeps alive, so st shows the state after the
    // first uplink only. Later checks have to read the entry again.
    const auto& st = dev(0x10).model().bs_data.value(7);
    EXPECT_EQ(st.rating, 100u);
    const float norm1 = 10.0f + ultr::snr_reduction(UL_DBPSK_400_PROT_D, UL_DBPSK_50_PROT_D);
    EXPECT_FLOAT_EQ(st.aver_snr, norm1);
    EXPECT_FLOAT_EQ(st.aver_rssi, -100.0f);
    tarvex::Clock::advanceMs(200000);  // outside the copy window
    ultr b = at_(0, 0, 2);
    b.get_mutable_model().snr = 20.0f;
    b.get_mutable_model().phy = UL_DBPSK_50_PROT_D;
    feed(b);
    // The first average is 10 + 9.03 = 19.03, as 400 bit/s is eight times 50 bit/s. The second
    // uplink needs no normalising at 50 bit/s, which gives 0.7 * 19.03 + 0.3 * 20 = 19.32.
    EXPECT_FLOAT_EQ(dev(0x10).model().bs_data.value(7).aver_snr, float(0.7 * norm1 + 0.3 * 20.0));
    EXPECT_EQ(dev(0x10).model().bs_data.value(7).bs_tz, 10800);
}

TEST_F(DeviceUplinks, CopiesFoldIntoTheFirstWithTheBetterStation)
{
    ultr first = at_(0, 0, 1, 7);
    first.get_mutable_model().snr = 5.0f;
    first.get_mutable_model().bs_tz = 10800;
    ultr second = at_(0, 0, 1, 8);
    second.get_mutable_model().snr = 9.0f;
    second.get_mutable_model().bs_tz = 3600;
    ASSERT_TRUE(feed(first));
    // Judging a copy also returns true: the result says that the uplink was judged, and the type
    // says whether it was unique.
    ASSERT_TRUE(feed(second));
    EXPECT_EQ(int(first.get_model().type), 1);
    EXPECT_EQ(int(second.get_model().type), 2);
    EXPECT_EQ(dev(0x10).currentUlBs(), 8u) << "the better SNR names the current station";
    EXPECT_EQ(dev(0x10).currentUlSnr(), 9);
    EXPECT_EQ(dev(0x10).heldUplinks().size(), 1);
    dev(0x10).heldUplinks().forEach([](const CopyWindow::Held& h) { EXPECT_FLOAT_EQ(h.snr(), 9.0f); });
    // The two stations heard one packet with zones 10800 and 3600, and this disagreement sets the
    // count to 10. Headers 2, 3 and 4 below are unique and take one each, which leaves 7.
    EXPECT_EQ(dev(0x10).model().tz_mismatch, 10);
    // The next unique uplinks count the mismatch down.
    for (int i = 0; i < 3; ++i)
        feed(at_(0, 0, quint8(2 + i), 7));
    EXPECT_EQ(dev(0x10).model().tz_mismatch, 7);
}

TEST_F(DeviceUplinks, HeldUplinksExpireAfter120s)
{
    feed(at_(0, 0, 1, 7));
    tarvex::Clock::advanceMs(120000);
    dev(0x10).delete_all_expired();
    EXPECT_EQ(dev(0x10).heldUplinks().size(), 1);
    tarvex::Clock::advanceMs(1000);
    // At 120 s the hearing is still held, at 121 s it goes. This call goes through the manager,
    // which has to reach the window of its devices.
    man->delete_all_expired();
    EXPECT_EQ(dev(0x10).heldUplinks().size(), 0);
}

TEST_F(DeviceUplinks, ACopyDelivered119sLateStillFolds)
{
    ultr first = at_(0, 0, 1, 7);
    ASSERT_TRUE(feed(first));
    tarvex::Clock::advanceMs(119000);
    man->delete_all_expired();
    // This copy is 119 s older than the newest and waited 119 s longer than the previous uplink.
    // Both are within 120 s, so it is judged at once against the window.
    ultr late = at_(-119, 119, 1, 8);
    ASSERT_TRUE(feed(late));
    EXPECT_EQ(int(late.get_model().type), 2) << "a copy of the held first hearing";
    EXPECT_EQ(dev(0x10).heldUplinks().size(), 1);
    // The copy kept the hearing: 119 s after it, the window still holds it.
    tarvex::Clock::advanceMs(119000);
    man->delete_all_expired();
    EXPECT_EQ(dev(0x10).heldUplinks().size(), 1);
}

TEST_F(DeviceUplinks, StationZeroLeavesNoEntryAndClearedStationsComeBackFresh)
{
    EXPECT_TRUE(feed(at_(0, 0, 1, 0)));
    // Station 0 gets no entry of its own, but its uplink still moves the device's newest time.
    EXPECT_FALSE(dev(0x10).model().bs_data.contains(0));
    EXPECT_EQ(dev(0x10).getLastULTime(), now());
    feed(at_(0, 0, 2, 7));
    dev(0x10).mutable_model().bs_data[7].rating = 350;
    dev(0x10).clear_bs_data();
    EXPECT_TRUE(dev(0x10).model().bs_data.isEmpty());
    feed(at_(0, 0, 3, 7));
    EXPECT_EQ(dev(0x10).model().bs_data.value(7).rating, 100u);
}

// Uplinks 1000 s old are past the direct time rule, so the uniqueness answer passed in decides
// between type 1 and type 2. The comments are compared byte for byte, including the blank that
// only the copy text has after its comma.
TEST_F(DeviceUplinks, MarksDecideStaleUplinks)
{
    ultr uniq = at_(-1000, 0, 4);
    dev(0x10).takeUniquenessAnswer(uniq, true);
    EXPECT_EQ(int(uniq.get_model().type), 1);
    EXPECT_EQ(uniq.get_model().comment, QString("\33[1;30m Time outdated,uniq\33[0m"));
    ultr copy = at_(-1000, 0, 5);
    dev(0x10).takeUniquenessAnswer(copy, false);
    EXPECT_EQ(int(copy.get_model().type), 2);
    EXPECT_EQ(copy.get_model().comment, QString("\33[1;30m Time outdated, copy\33[0m"));
}

TEST_F(DeviceUplinks, OldStationsAreForgottenAtTheNextSave)
{
    vantri_dev_model m = dev(0x10).model();
    vantri_dev_model::bs_state old;
    old.bs_id = 9;
    // 2592000 s are 30 days. A station last heard exactly that long ago stays, one second more and
    // it goes. The model update itself may carry both, as the cleaning is checked only after the
    // save.
    old.last_hb_ts = now().addSecs(-2592001);
    m.bs_data.insert(9, old);
    old.bs_id = 11;
    old.last_hb_ts = now().addSecs(-2592000);
    m.bs_data.insert(11, old);
    dev(0x10).update_model(m);
    dev(0x10).emit_save_all_params();
    EXPECT_FALSE(dev(0x10).model().bs_data.contains(9));
    EXPECT_TRUE(dev(0x10).model().bs_data.contains(11));
}
