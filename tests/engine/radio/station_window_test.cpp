// The station link's window sizes storage's transactions: deliveries are acknowledged only
// once storage has committed what they caused, the link asks for a flush when half its
// window waits, and that flush hands storage one set (one transaction) holding every uplink
// the window let in, with the states of their devices, whatever the batches' own limits.
#include "radio_support.h"

using namespace radiotest;

namespace {

class StationWindow : public RadioTest {
protected:
    // One station-link delivery carrying one uplink.
    void deliver(quint64 seq, ultr u)
    {
        u.delivery.sequence = seq;
        man->handle_ultr(u);
        man->close_station_delivery(seq);
    }
};

} // namespace

TEST_F(StationWindow, AFlushCarriesWhatTheWindowLetInAsOneSet)
{
    struct Case {
        const char* name;
        int window;
        bool told;      // the engine knows the window
        int sets;       // sets handed to storage, each one transaction
        int per_set;    // uplinks in each (0: not the same in each)
    };
    const Case cases[] = {
        {"a window of 200: 100 uplinks a flush", 200, true, 4, 100},
        {"a window of 2,000: as many devices as the device batch's own limit", 2000, true, 4, 1000},
        {"a window of 10,000: above the message and the device batch's own limits", 10000, true, 4, 5000},
        {"the same window untold: the device batch's limit cuts the flushes", 10000, false, 20, 0},
    };
    for (const Case& c : cases) {
        const int uplinks = 2 * c.window;
        EngineConfig config;
        config.stations = {station(7)};
        for (int i = 1; i <= uplinks; ++i)
            config.devices.push_back(device(quint32(i)));
        build(config);
        if (c.told)
            man->set_station_window(c.window);

        // The station link: storage confirms at once here, and the confirmation lets the link
        // ask again once half its window waits.
        quint64 confirmed = 0;
        bool asked = false;
        QObject::connect(man.get(), &VantriMan::db_confirm_stored, [&](quint64 mark) {
            confirmed = mark;
            asked = false;
        });
        for (quint64 seq = 1; seq <= quint64(uplinks); ++seq) {
            deliver(seq, uplink(quint32(seq), 7, 0x01));
            if (!asked && seq - confirmed >= quint64(c.window / 2)) {
                asked = true;
                man->flush_for_acknowledgement();
            }
        }

        EXPECT_EQ(confirmed, quint64(uplinks)) << c.name;
        EXPECT_EQ(int(rec.sets.size()), c.sets) << c.name;
        int packets_stored = 0;
        for (const SaveSet& set : rec.sets) {
            int packets = 0, messages = 0;
            bool devices_along = true;
            for (const ultr& u : set.messages) {
                const bool packet = u.get_model().type == EntryType::UL_Uniq;
                packets += packet;
                messages += u.get_model().type == EntryType::ULAPP;
                devices_along = devices_along && (!packet || set.devices.contains(u.get_model().modem_id));
            }
            packets_stored += packets;
            if (c.per_set > 0) {
                EXPECT_EQ(packets, c.per_set) << c.name;
            }
            EXPECT_EQ(messages, packets) << c.name << ": each uplink's application message in its packet's set";
            EXPECT_TRUE(devices_along) << c.name << ": each uplink's device state in its packet's set";
        }
        EXPECT_EQ(packets_stored, uplinks) << c.name;
        man.reset(); // before the link's state it reports to goes
        rec = Recorder();
    }
}

TEST_F(StationWindow, TheBatchLimitsGrowWithTheWindowAndNeverShrinkBelowTheirOwn)
{
    struct Case {
        int window;
        int messages;
        int devices;
    };
    const Case cases[] = {
        {0, SaveBatches::kMessageLimit, 1000},
        {200, SaveBatches::kMessageLimit, 1000},
        {5000, 10000, 5000},
        {65535, 131070, 65535},
    };
    for (const Case& c : cases) {
        SaveBatches batches(1000, 2000);
        batches.setWindow(c.window);
        EXPECT_EQ(batches.messageLimit(), c.messages) << c.window;
        EXPECT_EQ(batches.deviceLimit(), c.devices) << c.window;
    }
}
