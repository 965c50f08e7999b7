// End to end inside the process: enciphered uplinks of a revision-4 and a revision-5 device
// go through VantriMan, the real VantriDev and VantriProt, and come out as the assembled
// application message and the acknowledgement downlink for the station. The packets are
// made by the independent device simulator of the security tests.
#include "../security/device_sim.h"
#include "radio_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

using namespace radiotest;

namespace {

// Gives the bytes 0xA0, 0xA1, 0xA2 and so on. The simulator and the engine's device must hold the
// same key, so both sides of each test take it from here.
sectest::DeviceSim::Key testKey()
{
    sectest::DeviceSim::Key k{};
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = uint8_t(0xA0 + i);
    return k;
}

// Builds on device(), which returns a keyless model, so no_key has to be cleared as well as the
// key filled in. The uplink counter starts at 0x100 and the downlink counter at 0x40. The revision
// 5 tests send 0x105, just ahead of the stored uplink value, and one of them later expects a saved
// downlink counter above 0x40.
vantri_dev_model keyedDevice(quint32 id, int ver)
{
    vantri_dev_model m = device(id, ver);
    m.no_key = false;
    const auto k = testKey();
    std::copy(k.begin(), k.end(), m.key.begin());
    m.crypto_iter_ul = 0x100;
    m.crypto_iter_dl = 0x40;
    m.prot_model.dl_mode = vantri_mode_t::CRX;
    // Revision 5 devices get one downlink bitrate, and dl_phy names that same one; change the two
    // together.
    if (ver >= 5) {
        m.prot_model.dl_phy = DL_DBPSK_50_PROT_E;
        m.prot_model.dl_bitrates = {DL_DBPSK_50_PROT_E};
    }
    return m;
}

} // namespace

class EndToEnd : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7)};
        // The ids tell the revisions apart: 0x4A0001 speaks revision 4 and 0x5A0002 revision 5.
        // The tests look devices up by these values.
        c.devices = {keyedDevice(0x4A0001, 4), keyedDevice(0x5A0002, 5)};
        build(c);
    }

    // Completes a simulator packet with what a station adds on reception, then hands it to the
    // engine. The header byte is split into flags and a five-bit iterator: 0x46 gives f_ack set,
    // f_system and f_multi clear, and iterator 6. Station 7 must be the one configured in SetUp.
    void stationHeard(ultr_model m, quint8 header)
    {
        ultr u(m);
        ultr_model& x = u.get_mutable_model();
        x.f_system = header & 0x80;
        x.f_ack = header & 0x40;
        x.f_multi = header & 0x20;
        x.iterator = header & 0x1F;
        x.station_id = 7;
        x.snr = 15;
        x.rssi = -110;
        x.phy = UL_DBPSK_50_PROT_D;
        x.freq = 868800000;
        x.time_detected = now();
        x.time_saved = now();
        man->handle_ultr(u);
    }

    // Runs the device's task timer as its intervals pass, until it rests.
    void runTasks(VantriDev& d)
    {
        // The interval is read again on each turn, because a task may restart the timer with a
        // different one. The clock is moved by hand and the handler called directly, so no real
        // time passes. Twenty turns bound the loop if the timer never stops.
        for (int i = 0; i < 20 && d.protocol().tasksTimer().isActive(); ++i) {
            tarvex::Clock::advanceMs(d.protocol().tasksTimer().interval());
            d.protocol().Vantri_ProcessTasks();
        }
    }
};

TEST_F(EndToEnd, Revision4UplinkIsAssembledAndAcknowledged)
{
    const sectest::DeviceSim sim(0x4A0001, testKey());
    const QByteArray plain = QByteArray::fromHex("0102030405060708");
    // 0x40 | 5 is 0x45: an acknowledgement is asked for and the iterator is 5.
    stationHeard(sim.xteaUplink(1, plain), 0x40 | 5);

    ASSERT_EQ(rec.ulapps.size(), 1u);
    EXPECT_EQ(rec.ulapps[0].first.payload, plain);
    EXPECT_EQ(rec.ulapps[0].second.modem_id, 0x4A0001u);
    runTasks(dev(0x4A0001));
    ASSERT_FALSE(rec.dltrs.empty());
    const dltr& ack = rec.dltrs.back();
    EXPECT_EQ(ack.get_model().station_id, 7u);
    EXPECT_EQ(ack.get_model().modem_id, 0x4A0001u);
    EXPECT_EQ(ack.vantri_ver, 4);
    EXPECT_GT(ack.frequency, 0.0);
    // The station got the enciphered packet; the device deciphers an acknowledgement of 5.
    const QByteArray clear = sim.xteaStreamDownlink(ack.get_model());
    EXPECT_EQ(clear.size(), 8);

    // Saved records are held in batches, so the flush must come before saved_ultrs is read. The
    // types are gathered over all batches because the records need not share one.
    man->flush_all_batches();
    QList<int> kinds;
    for (const auto& b : rec.saved_ultrs)
        for (const ultr& u : b)
            kinds.append(int(u.get_model().type));
    EXPECT_TRUE(kinds.contains(1)) << "the uplink";
    EXPECT_TRUE(kinds.contains(3)) << "the application message";
    EXPECT_TRUE(kinds.contains(10)) << "the acknowledgement";
}

TEST_F(EndToEnd, Revision5UplinkIsAssembledAndAcknowledged)
{
    const sectest::DeviceSim sim(0x5A0002, testKey());
    const QByteArray plain = QByteArray::fromHex("1122334455667788");
    // The simulator builds the packet with this header and stationHeard reports it, so both calls
    // must get the same value.
    const quint8 header = 0x40 | 6;
    stationHeard(sim.micUplink(0x105, header, plain), header);

    ASSERT_EQ(rec.ulapps.size(), 1u);
    EXPECT_EQ(rec.ulapps[0].first.payload, plain);
    runTasks(dev(0x5A0002));
    ASSERT_FALSE(rec.dltrs.empty());
    const dltr& ack = rec.dltrs.back();
    EXPECT_EQ(ack.get_model().station_id, 7u);
    EXPECT_EQ(ack.vantri_ver, 5);
    quint8 h = 0;
    QByteArray clear;
    // Fills h and clear. It is an ASSERT because the checks below read h, which would mean nothing
    // after a refusal.
    ASSERT_TRUE(sim.acceptMagmaDownlink(ack.get_model(), h, clear)) << "the device accepts the downlink";
    EXPECT_EQ(h & 0x1F, 6) << "acknowledges iterator 6";
    EXPECT_TRUE(h & 0x80) << "a system packet";
    // The moved downlink iterator is saved with the device.
    man->flush_all_batches();
    ASSERT_FALSE(rec.saved_devices.empty());
    EXPECT_GT(rec.saved_devices.back().value(0x5A0002).crypto_iter_dl, 0x40u);
}

TEST_F(EndToEnd, CorruptedUplinkIsDropped)
{
    const sectest::DeviceSim sim(0x5A0002, testKey());
    ultr_model m = sim.micUplink(0x105, 0x46, QByteArray::fromHex("1122334455667788"));
    // Flips the lowest bit of the first byte and leaves length and header as they were, so the
    // packet differs from a valid one only in content.
    m.payload[0] = char(m.payload[0] ^ 1);
    stationHeard(m, 0x46);
    EXPECT_TRUE(rec.ulapps.empty());
    EXPECT_EQ(man->ulQueueSize(), 0);
}

TEST_F(EndToEnd, AcknowledgementLeavesThroughTheEventLoop)
{
    // The protocol engine's timers call their handlers without signal connections; this
    // proves the event loop still drives them.
    const sectest::DeviceSim sim(0x4A0001, testKey());
    stationHeard(sim.xteaUplink(1, QByteArray::fromHex("0102030405060708")), 0x40 | 5);
    QElapsedTimer waited;
    waited.start();
    // QElapsedTimer measures real time, unlike runTasks, which moves the clock itself. The wait
    // ends at the first downlink or after five seconds, and the ASSERT below turns a timeout into
    // a failure.
    while (rec.dltrs.empty() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_FALSE(rec.dltrs.empty());
    EXPECT_EQ(rec.dltrs.back().get_model().station_id, 7u);
}

TEST_F(EndToEnd, RatingPassesRunWhenDue)
{
    VantriDev& d = dev(0x4A0001);
    // operator[] creates the entry for station 7, which the device does not need to have
    // beforehand.
    auto& st = d.mutable_model().bs_data[7];
    st.bs_id = 7;
    st.rating = 100;
    st.aver_snr = 45;
    st.last_hb_ts = now();
    d.schedule_increase_all_bs_ratings();
    EXPECT_EQ(man->pendingRatingPasses(), 1);
    // Tests the due time from both sides: at 499 ms the pass stays pending and the rating is still
    // 100, and at 500 ms it runs and adds 40.
    tarvex::Clock::advanceMs(499);
    man->run_due_rating_passes();
    EXPECT_EQ(d.model().bs_data.value(7).rating, 100u);
    tarvex::Clock::advanceMs(1);
    man->run_due_rating_passes();
    EXPECT_EQ(d.model().bs_data.value(7).rating, 140u) << "high and best uplink SNR";
    EXPECT_EQ(man->pendingRatingPasses(), 0);
}
