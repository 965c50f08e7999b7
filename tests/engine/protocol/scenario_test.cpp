// A DRX device on 3200 bit/s phys gets a three-packet downlink whose middle packet is lost:
// the whole road through the task timer, the device's answer, the retries with their texts,
// the last try on the lowest speed and the final verdict, driven by the clock.
#include "prot_test_support.h"

using namespace prottest;

class Scenario : public ProtTest {
protected:
    void SetUp() override
    {
        ProtTest::SetUp();
        dev.dev_model.vantri_ver = 5;
        dev.stations = {FakeDevice::station(7)};
        dev.lowest_ul = UL_DBPSK_3200_PROT_D;  // the device has no slower uplink
        dev.lowest_dl = DL_DBPSK_400_PROT_D;
        auto* m = prot->mutable_model();
        m->dl_mode = vantri_mode_t::DRX;
        m->dl_phy = DL_DBPSK_3200_PROT_D;
        m->ul_phy = UL_DBPSK_3200_PROT_D;
        m->dl_num_of_retries = 3;

        // The device is heard, then a 20-byte downlink asking for an acknowledgement is queued.
        receive(0, "0102030405060708");
        dlapp_model d;
        d.tag_id = "group";
        d.payload = QByteArray(20, '\x5A');
        d.flags = 0x40 | 63;
        d.priority = 1;
        dev.queue_dlapp(d);
        ASSERT_EQ(dev.queue.first().status, dlapp_model::dl_inprocess);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(runTasksOnce());
        runTasksOnce(); // waits for the answer: nothing more to send
        ASSERT_FALSE(prot->tasksTimer().isActive());
        ASSERT_EQ(prot->rxTimer().interval(), 4000);

        // One second later the device answers for iterator 2: iterator 0 arrived, 1 did not.
        tarvex::Clock::setFixedMs(kNow + 1000);
        ackComment = receive(S | 2, bytes("00 00 00 00 02 0A 5A 00"));
    }

    void timeout()
    {
        tarvex::Clock::advanceMs(prot->rxTimer().interval());
        prot->Vantri_Receive_Timeout();
        runTasksOnce();
    }

    struct Sent {
        qint64 at;
        quint32 iter;
        vantri_phy_channel_t phy;
        bool ack;
        const char* text;
    };
    void expectSent(const std::vector<Sent>& want)
    {
        ASSERT_EQ(dev.sent.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const ultr_model& m = dev.sent[i].get_model();
            EXPECT_EQ(dev.sent_at[i] - kNow, want[i].at) << "dltr " << i;
            EXPECT_EQ(m.iterator, want[i].iter) << "dltr " << i;
            EXPECT_EQ(dev.sent[i].phy, want[i].phy) << "dltr " << i;
            EXPECT_EQ(m.f_ack, want[i].ack) << "dltr " << i;
            EXPECT_EQ(m.station_id, 7u) << "dltr " << i;
            EXPECT_TRUE(m.comment.startsWith(want[i].text)) << "dltr " << i << ": " << m.comment.toStdString();
        }
    }

    QString ackComment;
};

TEST_F(Scenario, MiddlePacketLostUntilRetriesRunOut)
{
    EXPECT_EQ(ackComment, " - Acked [2,0], Resend [1], Noise -60 UL 0dBm, DL_SNR 10");
    runTasksOnce();
    timeout();
    timeout();
    timeout(); // out of retries: one more try on the lowest downlink speed
    EXPECT_TRUE(dev.finished.empty());
    tarvex::Clock::advanceMs(prot->rxTimer().interval());
    prot->Vantri_Receive_Timeout();

    const auto D = DL_DBPSK_3200_PROT_D;
    expectSent({
        {5, 0, D, false, " - \x1b[1;36m"},
        {100, 1, D, false, ", PWR 20dBm, LOW"},
        {195, 2, D, true, ", PWR 20dBm, LOW"},
        {1005, 1, D, true, " - Re : Lost ack. 2 retries left, PWR 20dBm, LOW"},
        {5010, 1, D, true, " - Re : Lost ack. 1 retries left, PWR 23dBm, LOW"},
        {9015, 1, D, true, " - Re : Lost ack. 0 retries left, PWR 26dBm, LOW"},
        {13020, 1, DL_DBPSK_400_PROT_D, true, " - Re : Lost ack. One more try on lowest speed. 0 retries left, PWR 26dBm"},
    });
    EXPECT_TRUE(dev.sent[0].get_model().f_system && dev.sent[0].get_model().f_multi);
    EXPECT_EQ(hexOf(dev.sent[0].get_model().payload.left(2)), "02 15");
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].tag_id, "group");
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_fault);
    EXPECT_TRUE(prot->dl_free());
    EXPECT_EQ(prot->Vantri_GetQueuedTXPkt(), nullptr); // nothing of the failed request is left to send
    EXPECT_EQ(dev.dl_freq_shift, 0);                   // no frequency search below five retries
}

TEST_F(Scenario, MiddlePacketArrivesOnTheRetry)
{
    runTasksOnce();
    tarvex::Clock::advanceMs(800);
    EXPECT_EQ(receive(S | 1, bytes("00 00 00 00 01 0A 5A 00")), " - Acked [1,0], Resend [], Noise -60 UL 0dBm, DL_SNR 10");
    ASSERT_EQ(dev.finished.size(), 1u);
    EXPECT_EQ(dev.finished[0].status, dlapp_model::dl_success);
    // The device is told to forget its downlink history.
    runTasksOnce();
    ASSERT_EQ(dev.sent.size(), 5u);
    EXPECT_EQ(hexOf(dev.sent[4].get_model().payload), "04 00 00 00 00 00 00 00");
    EXPECT_EQ(dev.sent[4].get_model().iterator, 1u);
    EXPECT_EQ(prot->counters().success_total, 4); // 2 and 0, then 1 and 0 again
}
