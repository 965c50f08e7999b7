// Property: whatever the device answers or loses, every downlink request ends exactly once,
// with delivered (4) or failed (5), and nothing of it is left queued; with 0, 1 and 3
// messages per acknowledgement, on old and new device revisions.
#include <QMap>
#include <random>

#include "prot_test_support.h"

using namespace prottest;

namespace {

struct Answer {
    qint64 due;
    quint8 iter;
    quint32 mask;
};

} // namespace

class Property : public ProtTest {
protected:
    std::mt19937 rng;
    std::vector<Answer> answers;
    bool deviceTalks = true;
    double lossDown = 0.3;  // the device misses a downlink packet
    double lossUp = 0.2;    // the station misses the device's answer

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // The device hears each packet (or not); a packet that asks for an answer gets one, whose
    // mask reports each earlier packet as heard or not.
    void deviceListens(size_t from)
    {
        for (size_t i = from; i < dev.sent.size(); ++i) {
            const ultr_model& m = dev.sent[i].get_model();
            if (!deviceTalks || m.station_id == 0 || !m.f_ack || chance(lossDown) || chance(lossUp))
                continue;
            quint32 mask = 0;
            for (int j = 0; j < 31; ++j)
                if (!chance(lossDown))
                    mask |= 1u << j;
            answers.push_back({tarvex::Clock::nowMs() + pick(200, 900), static_cast<quint8>(m.iterator & 0x1F), mask});
        }
    }

    // One event: the next timer or device answer. Returns false when nothing is left to happen.
    bool step()
    {
        const size_t before = dev.sent.size();
        if (prot->waitClear() && prot->clearTimer().isActive()) {
            tarvex::Clock::advanceMs(prot->clearTimer().interval());
            prot->Vantri_Wait_Clear_Handler();
        } else if (prot->tasksTimer().isActive()) {
            runTasksOnce();
        } else if (!answers.empty()) {
            const Answer a = answers.front();
            answers.erase(answers.begin());
            tarvex::Clock::setFixedMs(qMax(tarvex::Clock::nowMs(), a.due));
            QByteArray p(8, '\0');
            p[1] = char(a.mask >> 24);
            p[2] = char(a.mask >> 16);
            p[3] = char(a.mask >> 8);
            p[4] = char(a.mask);
            p[6] = char(100);
            receive(S | a.iter, p);
        } else if (prot->rxTimer().isActive()) {
            tarvex::Clock::advanceMs(prot->rxTimer().interval());
            prot->Vantri_Receive_Timeout();
        } else if (prot->clearTimer().isActive()) {
            tarvex::Clock::advanceMs(prot->clearTimer().interval());
            prot->Vantri_Wait_Clear_Handler();
        } else if (prot->extraTimer().isActive()) {
            tarvex::Clock::advanceMs(prot->extraTimer().interval());
            prot->Vantri_Wait_Extra_Handler();
        } else {
            return false;
        }
        deviceListens(before);
        return true;
    }
};

TEST_F(Property, EveryRequestEndsExactlyOnce)
{
    int trials = 0;
    for (int messagesPerAck : {0, 1, 3}) {
        for (int vantriVer : {3, 4, 5}) {
            for (unsigned seed = 1; seed <= 40; ++seed) {
                SetUp();
                answers.clear();
                deviceTalks = true;
                rng.seed(seed * 7919u + messagesPerAck * 31u + vantriVer);
                dev.dev_model.vantri_ver = vantriVer;
                dev.stations = {FakeDevice::station(7)};
                if (chance(0.1))
                    dev.stations.clear();
                auto* m = prot->mutable_model();
                m->dl_mode = vantri_mode_t::CRX;
                m->dl_messages_per_ack = messagesPerAck;
                m->dl_phy = DL_DBPSK_3200_PROT_D;
                m->ul_phy = UL_DBPSK_3200_PROT_D;
                m->dl_num_of_retries = pick(0, 3);
                dev.lowest_dl = m->dl_phy;

                const int requests = pick(1, 8);
                QMap<QString, int> ended;
                for (int r = 0; r < requests; ++r) {
                    dlapp_model d;
                    d.tag_id = QStringLiteral("req%1").arg(r);
                    const bool system = chance(0.1);
                    d.payload = QByteArray(system ? pick(1, 8) : pick(1, 40), char('A' + r));
                    if (system)
                        d.payload[0] = 0x06;
                    d.flags = static_cast<quint8>((system ? 0x80 : 0) | (chance(0.7) ? 0x40 : 0) | 63);
                    d.priority = pick(0, 4);
                    dev.queue_dlapp(d);
                    ended[d.tag_id] = 0;
                    for (int s = pick(0, 6); s > 0; --s)
                        step();
                }
                int events = 0;
                while (events < 3000 && step())
                    ++events;
                // The device falls silent: whatever is still open must end by itself.
                deviceTalks = false;
                answers.clear();
                while (events < 6000 && step())
                    ++events;

                for (const auto& f : dev.finished) {
                    ASSERT_TRUE(ended.contains(f.tag_id));
                    ended[f.tag_id] += 1;
                    EXPECT_TRUE(f.status == dlapp_model::dl_success || f.status == dlapp_model::dl_fault);
                }
                for (auto it = ended.begin(); it != ended.end(); ++it)
                    EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " messages per ack " << messagesPerAck
                                             << " revision " << vantriVer << " seed " << seed;
                EXPECT_TRUE(dev.queue.isEmpty()) << "seed " << seed;
                if (!dev.queue.isEmpty()) {
                    std::cerr << "head status " << dev.queue.first().status << " open " << prot->requestInProcess()
                              << " active " << prot->active_packet()->state << " free " << prot->dl_free() << "\n";
                    for (const auto& p : txPackets())
                        std::cerr << "  pkt iter " << int(p->iter()) << " state " << p->state << " hdr " << std::hex
                                  << int(p->frame.header) << std::dec << " req " << p->request_id << " ackexp "
                                  << p->ack_expected << "\n";
                }
                EXPECT_FALSE(prot->requestInProcess()) << "seed " << seed;
                // Verdicts the device ignored would have ended another request in a real queue.
                EXPECT_EQ(dev.verdicts.size(), dev.finished.size()) << "seed " << seed;
                ++trials;
            }
        }
    }
    EXPECT_EQ(trials, 360);
}
