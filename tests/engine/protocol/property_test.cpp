// Property: whatever the device answers or loses, every downlink request ends exactly once,
// with delivered (4) or failed (5), and nothing of it is left queued; with 0, 1 and 3
// messages per acknowledgement, on old and new device revisions.
#include <QMap>
#include <random>

#include "prot_test_support.h"

using namespace prottest;

namespace {

// Something the device sends later: an acknowledgement (mask form) or application data.
struct Answer {
    qint64 due;
    quint8 iter;
    quint32 mask;
    bool data = false;
    quint8 header = 0;
};

} // namespace

class Property : public ProtTest {
protected:
    std::mt19937 rng;
    std::vector<Answer> answers;
    bool deviceTalks = true;
    bool deviceSendsData = false;
    quint8 dataIter = 0;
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
        // Now and then the device also sends data of its own, some of it asking for an answer.
        if (deviceSendsData && chance(0.15)) {
            const quint8 flags = static_cast<quint8>((chance(0.3) ? A : 0) | (chance(0.2) ? M : 0));
            answers.push_back({tarvex::Clock::nowMs() + pick(100, 3000), 0, 0, true,
                               static_cast<quint8>(flags | (dataIter++ & 0x1F))});
        }
    }

    // When each engine timer is due, on the test clock. Timer ids are reused by Qt, so a
    // restart is recognised by what the action did: the task timer is taken as restarted by
    // every action that leaves it running, the acknowledgement time-out by every packet sent
    // with ACK, the wait for the rest of a group by every uplink.
    struct Due {
        bool active = false;
        int id = -1;
        qint64 at = 0;
    };
    Due due[4];

    const VantriProtTimer* timer(int i) const
    {
        switch (i) {
        case 0: return &prot->tasksTimer();
        case 1: return &prot->rxTimer();
        case 2: return &prot->clearTimer();
        default: return &prot->extraTimer();
        }
    }
    void noteTimers(bool uplink, size_t sentBefore)
    {
        bool ackSent = false;
        for (size_t i = sentBefore; i < dev.sent.size(); ++i)
            ackSent |= dev.sent[i].get_model().f_ack;
        for (int i = 0; i < 4; ++i) {
            const VantriProtTimer* t = timer(i);
            const bool restarted = !due[i].active || t->timerId() != due[i].id || i == 0 || (i == 1 && ackSent)
                || (i == 3 && uplink);
            if (!t->isActive())
                due[i] = Due{};
            else if (restarted)
                due[i] = {true, t->timerId(), tarvex::Clock::nowMs() + t->interval()};
        }
    }
    void fire(int i)
    {
        switch (i) {
        case 0: prot->Vantri_ProcessTasks(); break;
        case 1: prot->Vantri_Receive_Timeout(); break;
        case 2: prot->Vantri_Wait_Clear_Handler(); break;
        default: prot->Vantri_Wait_Extra_Handler(); break;
        }
    }

    // One event: whichever timer or device answer comes first. False when nothing is left.
    bool step()
    {
        const size_t before = dev.sent.size();
        noteTimers(false, before);
        int next = -1;
        qint64 at = 0;
        for (int i = 0; i < 4; ++i) {
            if (timer(i)->isActive() && (next < 0 || due[i].at < at)) {
                next = i;
                at = due[i].at;
            }
        }
        size_t answer = answers.size();
        for (size_t k = 0; k < answers.size(); ++k) {
            if ((next < 0 && answer == answers.size()) || (answer == answers.size() ? answers[k].due < at
                                                                                    : answers[k].due < answers[answer].due))
                answer = k;
        }
        const bool answerTaken = answer < answers.size() && (next < 0 || answers[answer].due < at);
        if (answerTaken) {
            const Answer a = answers[answer];
            answers.erase(answers.begin() + static_cast<long>(answer));
            tarvex::Clock::setFixedMs(qMax(tarvex::Clock::nowMs(), a.due));
            if (a.data) {
                receive(a.header, QByteArray(8, char(a.header)), tarvex::Clock::nowMs());
            } else {
                QByteArray p(8, '\0');
                p[1] = char(a.mask >> 24);
                p[2] = char(a.mask >> 16);
                p[3] = char(a.mask >> 8);
                p[4] = char(a.mask);
                p[6] = char(100);
                receive(S | a.iter, p, tarvex::Clock::nowMs());
            }
        } else if (next >= 0) {
            tarvex::Clock::setFixedMs(qMax(tarvex::Clock::nowMs(), at));
            fire(next);
        } else {
            return false;
        }
        noteTimers(answerTaken, before);
        deviceListens(before);
        return true;
    }
};

TEST_F(Property, EveryRequestEndsExactlyOnce)
{
    int trials = 0;
    int delivered = 0;
    int failed = 0;
    int resends = 0;
    for (int messagesPerAck : {0, 1, 3}) {
        for (int vantriVer : {3, 4, 5}) {
            for (unsigned seed = 1; seed <= 40; ++seed) {
                SetUp();
                answers.clear();
                for (auto& d : due)
                    d = Due{};
                noteTimers(false, 0);
                deviceTalks = true;
                deviceSendsData = chance(0.5);
                dataIter = 0;
                rng.seed(seed * 7919u + messagesPerAck * 31u + vantriVer);
                dev.dev_model.vantri_ver = vantriVer;
                dev.stations = {FakeDevice::station(7)};
                if (chance(0.1))
                    dev.stations.clear();
                auto* m = prot->mutable_model();
                // A DRX device only listens after it has been heard; it keeps talking below.
                const bool drx = chance(0.3);
                m->dl_mode = drx ? vantri_mode_t::DRX : vantri_mode_t::CRX;
                if (drx) {
                    deviceSendsData = true;
                    receive(0, QByteArray(8, '\x01'));
                }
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
                // The device stops answering: whatever is still open must end by itself. A DRX
                // device goes on sending data now and then, or its downlinks could never leave.
                deviceTalks = false;
                answers.clear();
                while (events < 6000) {
                    if (!step()) {
                        if (!drx || dev.queue.isEmpty())
                            break;
                        tarvex::Clock::advanceMs(10000);
                        const quint8 it = dataIter++ & 0x1F;
                        receive(it, QByteArray(8, char(it)), tarvex::Clock::nowMs());
                    }
                    ++events;
                }

                for (const auto& f : dev.finished) {
                    ASSERT_TRUE(ended.contains(f.tag_id));
                    ended[f.tag_id] += 1;
                    EXPECT_TRUE(f.status == dlapp_model::dl_success || f.status == dlapp_model::dl_fault);
                    (f.status == dlapp_model::dl_success ? delivered : failed) += 1;
                }
                for (auto it = ended.begin(); it != ended.end(); ++it)
                    EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " messages per ack " << messagesPerAck
                                             << " revision " << vantriVer << " seed " << seed;
                EXPECT_TRUE(dev.queue.isEmpty()) << "seed " << seed;
                if (!dev.queue.isEmpty()) {
                    std::cerr << "events " << events << " timers " << prot->tasksTimer().isActive()
                              << prot->rxTimer().isActive() << prot->clearTimer().isActive()
                              << prot->extraTimer().isActive() << " drx " << drx << "\n";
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
                for (const auto& d : dev.sent)
                    resends += d.get_model().comment.startsWith(" - Re : Lost ack") ? 1 : 0;
                ++trials;
            }
        }
    }
    EXPECT_EQ(trials, 360);
    // The patterns reach both verdicts, resends and the lowest-speed-free retry limit.
    EXPECT_GT(delivered, 200);
    EXPECT_GT(failed, 100);
    EXPECT_GT(resends, 100);
}
