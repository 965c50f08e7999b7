// The writes into one device from outside the engine (an operator's write of the whole
// device, the bulk write of radio settings and keys) and the one home of its protocol
// settings: what the protocol engine changes is what readers and the downlink see.
#include <functional>

#include "radio_support.h"

using namespace radiotest;

namespace {

// A mark inside the key context, different from the key byte 0x11 and from the zero of a new
// context, so a test can tell a context that was kept from one that was replaced.
constexpr quint8 kLiveCtxByte = 0x77;

// A device that has run for a while: relations, station data, key contexts and iterators.
vantri_dev_model liveDevice()
{
    // The engine's own fields get values that a plain new device would not have, and the times all
    // differ. A field that a write drops, or fills from its neighbour, therefore shows in the
    // comparison.
    vantri_dev_model m = device(2);
    m.no_key = false;
    m.key.fill(0x11);
    m.key_ctx.get().master_ctx.key[0] = kLiveCtxByte;
    m.key_ctx_ready = true;
    m.mic_synced = true;
    m.crypto_iter_ul = 0x300;
    m.crypto_iter_dl = 0x500;
    m.hw_type = "OLD";
    m.apikeys = {"user"};
    m.client_roles.insert("user", client_model::user);
    m.bs_data[7].bs_id = 7;
    m.bs_data[7].rating = 300;
    m.bs_data_clear_pending = true;
    m.ul_lasttime = at(kNow - 1000);
    m.last_success_dl_time = at(kNow - 2000);
    m.last_unsuccess_dl_time = at(kNow - 3000);
    m.last_mic_success_ms = kNow - 4000;
    m.last_full_scan_ms = kNow - 5000;
    m.dl_preamble = 0xABC;
    m.prot_model.dl_mode = vantri_mode_t::CRX;
    return m;
}

// Where the key state of a device stands after a write.
struct KeyState {
    // One byte stands for the whole key here, because these tests fill keys with a single repeated
    // value.
    quint8 key0;
    bool no_key;
    bool ctx_ready;
    bool mic_synced;
    // Kept and ready are separate states: a newer downlink iterator leaves the context's content
    // in place but clears key_ctx_ready, so that the contexts are made again.
    bool ctx_kept;
    quint32 iter_ul;
    quint32 iter_dl;
};

void expectKeyState(const vantri_dev_model& m, const KeyState& want, const char* name)
{
    EXPECT_EQ(m.key[0], want.key0) << name;
    EXPECT_EQ(m.no_key, want.no_key) << name;
    EXPECT_EQ(m.key_ctx_ready, want.ctx_ready) << name;
    EXPECT_EQ(m.mic_synced, want.mic_synced) << name;
    EXPECT_EQ(m.key_ctx.get().master_ctx.key[0], want.ctx_kept ? kLiveCtxByte : 0) << name;
    EXPECT_EQ(m.crypto_iter_ul, want.iter_ul) << name;
    EXPECT_EQ(m.crypto_iter_dl, want.iter_dl) << name;
}

} // namespace

TEST(DeviceWrites, OperatorWriteKeepsWhatTheEngineOwns)
{
    tarvex::FixedClockScope clock{kNow};
    const vantri_dev_model live = liveDevice();
    VantriDev d(live, nullptr);
    vantri_dev_model written = device(2);
    written.no_key = false;
    // The live key is written back, so this write does not count as a key change and the key rules
    // tested further down stay out of play.
    written.key = live.key;
    written.hw_type = "NEW";
    written.latitude = 55.5;
    written.apikeys = {"intruder"};
    written.prot_model.dl_mode = vantri_mode_t::DRX;
    written.prot_model.dl_phy = DL_PSK_500;
    d.applyOperatorWrite(written);

    const vantri_dev_model& m = d.model();
    EXPECT_EQ(m.hw_type, QString("NEW")) << "what the write carries is taken";
    EXPECT_EQ(m.latitude, 55.5);
    EXPECT_EQ(m.apikeys, (QList<QString>{"user"})) << "relations are not writable this way";
    EXPECT_EQ(m.client_roles.keys(), (QList<QString>{"user"}));
    EXPECT_EQ(m.bs_data.value(7).rating, 300u) << "station data stays";
    EXPECT_TRUE(m.bs_data_clear_pending);
    EXPECT_EQ(m.ul_lasttime, live.ul_lasttime);
    EXPECT_EQ(m.last_success_dl_time, live.last_success_dl_time);
    EXPECT_EQ(m.last_unsuccess_dl_time, live.last_unsuccess_dl_time);
    EXPECT_EQ(m.last_mic_success_ms, live.last_mic_success_ms);
    EXPECT_EQ(m.last_full_scan_ms, live.last_full_scan_ms);
    EXPECT_EQ(m.dl_preamble, live.dl_preamble);
    // The settings are read through the protocol engine and not through the device, because a
    // second copy that missed the write would otherwise go unnoticed.
    EXPECT_EQ(d.protocol().model()->dl_mode, vantri_mode_t::DRX) << "the protocol engine runs on the written settings";
    EXPECT_EQ(d.protocol().model()->dl_phy, DL_PSK_500);
}

// Iterators are compared as 20-bit values. 0x100010 becomes 0x10, older than 0x500, so the live
// one stays; 0x100600 becomes 0x600 and is taken. A live 0x100500 becomes 0x500, and the device
// ends there with its contexts waiting to be made again. With the same key the downlink iterator
// may only move forward and the uplink iterator is not taken from the write.
TEST(DeviceWrites, OperatorWriteKeyRules)
{
    tarvex::FixedClockScope clock{kNow};
    struct Row {
        const char* name;
        quint32 live_iter_dl;
        std::function<void(vantri_dev_model&)> write;  // over a copy of the live device
        KeyState expected;
    } rows[] = {
        {"same key: contexts and uplink iterator stay", 0x500, [](vantri_dev_model& w) { w.crypto_iter_ul = 0x999; },
         {0x11, false, true, true, true, 0x300, 0x500}},
        {"same key, older downlink iterator: the live one stays", 0x500,
         [](vantri_dev_model& w) { w.crypto_iter_dl = 0x10; }, {0x11, false, true, true, true, 0x300, 0x500}},
        {"same key, newer downlink iterator: taken, contexts made again", 0x500,
         [](vantri_dev_model& w) { w.crypto_iter_dl = 0x600; }, {0x11, false, false, true, true, 0x300, 0x600}},
        {"written iterator beyond 20 bits is masked before the comparison", 0x500,
         [](vantri_dev_model& w) { w.crypto_iter_dl = 0x100010; }, {0x11, false, true, true, true, 0x300, 0x500}},
        {"larger written iterator beyond 20 bits keeps its 20 bits", 0x500,
         [](vantri_dev_model& w) { w.crypto_iter_dl = 0x100600; }, {0x11, false, false, true, true, 0x300, 0x600}},
        {"live iterator beyond 20 bits is masked too", 0x100500,
         [](vantri_dev_model& w) { w.crypto_iter_dl = 0x500; }, {0x11, false, false, true, true, 0x300, 0x500}},
        {"new key: contexts go, the written iterators count", 0x500,
         [](vantri_dev_model& w) {
             // Under a new key both written iterators count, even though 7 and 0 are below the
             // live 0x300 and 0x500. The old contexts belong to the old key, so they go together
             // with the mic_synced flag.
             w.key.fill(0x42);
             w.crypto_iter_ul = 7;
             w.crypto_iter_dl = 0;
         },
         {0x42, false, false, false, false, 7, 0}},
        {"no_key switched on counts as a new key", 0x500,
         [](vantri_dev_model& w) {
             // The key bytes stay 0x11, yet the switch alone is enough: the contexts go, and the
             // lower iterator 0x10 replaces 0x500, which the same key would not allow.
             w.no_key = true;
             w.crypto_iter_dl = 0x10;
         },
         {0x11, true, false, false, false, 0x300, 0x10}},
    };
    for (const Row& r : rows) {
        vantri_dev_model live = liveDevice();
        live.crypto_iter_dl = r.live_iter_dl;
        VantriDev d(live, nullptr);
        // The write starts as a copy of the live device, with the row's downlink iterator already
        // in it, so a row changes only what it names.
        vantri_dev_model written = live;
        // With the contexts taken out of the write, a kept mark 0x77 can only come from the device
        // itself. The row's change has to follow, as it works on this stripped write.
        written.key_ctx = vantri_key_ctx_box();  // a write from outside carries no contexts
        written.key_ctx_ready = false;
        written.mic_synced = false;
        r.write(written);
        d.applyOperatorWrite(written);
        expectKeyState(d.model(), r.expected, r.name);
    }
}

// The bulk write differs from the operator's write in two ways. It does not take the iterators,
// not even with a new key, and with no_key it takes the flag but leaves the device's key and
// contexts alone.
TEST(DeviceWrites, BulkWriteTakesSelectedFields)
{
    tarvex::FixedClockScope clock{kNow};
    struct Row {
        const char* name;
        std::function<void(vantri_dev_model&)> write;  // over a copy of the live device
        vantri_phy_channel_t expected_dl_phy;
        KeyState expected;
    } rows[] = {
        {"same key: contexts stay", [](vantri_dev_model&) {}, DL_PSK_200, {0x11, false, true, true, true, 0x300, 0x500}},
        {"new key: taken, contexts go, iterators stay", [](vantri_dev_model& w) { w.key.fill(0x42); }, DL_PSK_200,
         {0x42, false, false, false, false, 0x300, 0x500}},
        {"no_key: the key and its contexts stay", [](vantri_dev_model& w) {
             // The changed key must be ignored here: the result still shows 0x11 with ready
             // contexts, where the operator's write would have dropped them.
             w.no_key = true;
             w.key.fill(0x42);
         },
         DL_PSK_200, {0x11, true, true, true, true, 0x300, 0x500}},
        {"downlink phy 0 keeps the device's", [](vantri_dev_model& w) { w.prot_model.dl_phy = DL_PSK_200; }, DL_PSK_200,
         {0x11, false, true, true, true, 0x300, 0x500}},
        {"another downlink phy is taken", [](vantri_dev_model& w) { w.prot_model.dl_phy = DL_PSK_5000; }, DL_PSK_5000,
         {0x11, false, true, true, true, 0x300, 0x500}},
    };
    for (const Row& r : rows) {
        const vantri_dev_model live = liveDevice();
        VantriDev d(live, nullptr);
        vantri_dev_model in = live;
        in.key_ctx = vantri_key_ctx_box();
        in.key_ctx_ready = false;
        in.mic_synced = false;
        // Both iterators are 1 in each row, while 0x300 and 0x500 are expected throughout, so a
        // write that let them through fails at once.
        in.crypto_iter_ul = 1;
        in.crypto_iter_dl = 1;
        in.vantri_ver = 4;
        in.hw_type = "NEW";
        in.protocol = "GAS";
        in.ul_base_freq = 868000000;
        in.dl_base_freq = 869000000;
        in.dl_strength = 20;
        // Latitude and API keys travel in the same structure but are not among the selected
        // fields, and the checks at the end of the loop expect the live values.
        in.latitude = 55.5;
        in.apikeys = {"intruder"};
        in.prot_model.dl_mode = vantri_mode_t::DRX;
        in.prot_model.dl_num_of_retries = 7;
        in.prot_model.ul_bitrates = {UL_DBPSK_50_PROT_D};
        // The row's own change comes last, so that it wins over the common values set above.
        r.write(in);
        d.applyExternalParameters(in);
        const vantri_dev_model& m = d.model();
        expectKeyState(m, r.expected, r.name);
        EXPECT_EQ(m.prot_model.dl_phy, r.expected_dl_phy) << r.name;
        EXPECT_EQ(m.vantri_ver, 4) << r.name;
        EXPECT_EQ(m.hw_type, QString("NEW")) << r.name;
        EXPECT_EQ(m.protocol, QString("GAS")) << r.name;
        EXPECT_EQ(m.ul_base_freq, 868000000) << r.name;
        EXPECT_EQ(m.dl_base_freq, 869000000) << r.name;
        EXPECT_EQ(m.dl_strength, 20) << r.name;
        EXPECT_EQ(m.prot_model.dl_mode, vantri_mode_t::DRX) << r.name;
        EXPECT_EQ(m.prot_model.dl_num_of_retries, 7) << r.name;
        EXPECT_EQ(m.prot_model.ul_bitrates, (QList<vantri_phy_channel_t>{UL_DBPSK_50_PROT_D})) << r.name;
        EXPECT_EQ(m.latitude, live.latitude) << r.name << ": not a field of the bulk write";
        EXPECT_EQ(m.apikeys, live.apikeys) << r.name;
        EXPECT_EQ(d.protocol().model()->dl_mode, vantri_mode_t::DRX) << r.name << ": the engine runs on them";
    }
}

class DeviceSettings : public RadioTest {
protected:
    static constexpr quint32 kDevice = 0xFF;  // odd, low byte 0xFF: the widest channel offset

    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7)};
        vantri_dev_model m = device(kDevice);
        m.prot_model.dl_mode = vantri_mode_t::CRX;
        m.prot_model.dl_phy = DL_DBPSK_50_PROT_E;
        m.prot_model.dl_bitrates = {DL_DBPSK_50_PROT_E, DL_DBPSK_400_PROT_E};
        c.devices = {m};
        build(c);
        // The entry has an identifier, a rating and a fresh heartbeat, which makes station 7 a
        // candidate for the downlink.
        auto& st = dev(kDevice).mutable_model().bs_data[7];
        st.bs_id = 7;
        st.rating = 100;
        st.last_hb_ts = now();
    }

    // Downlink frequency of a revision-5 device on plan 0 through a station without offset.
    static quint32 frequencyAt(quint32 bitrate)
    {
        // The low byte of the device id picks the place within the free width, and 0xFF uses all
        // of it. At 400 bit/s: (102400 - 2000 - 800) / 2 = 49800, so 868849800. At 50 bit/s the
        // offset is 50150. The product comes before the division by 255, because integer division
        // first would lose the fraction.
        return 868800000u + ((102400u - 2000u - 2u * bitrate) / 2u) * (kDevice & 0xFF) / 255u;
    }
};

TEST_F(DeviceSettings, ARequestedDownlinkPhyIsTheDevicesFromItsFirstPacket)
{
    VantriDev& d = dev(kDevice);
    dlapp_model dl;
    dl.tag_id = "faster";
    dl.modem_id = kDevice;
    dl.payload = QByteArray::fromHex("A1A2");
    dl.dl_phy = DL_DBPSK_400_PROT_E;
    dl.flags = 0x40;  // asks for an acknowledgement: the request stays in process
    dl.status = dlapp_model::dl_queued;
    man->queue_dlapp(dl);
    EXPECT_EQ(d.model().prot_model.dl_phy, DL_DBPSK_400_PROT_E) << "readers see the phy the engine now runs with";
    // The test plays the timer itself: it moves the clock by the timer's own interval, then runs
    // the tasks. It ends with the first packet or an idle timer, and after 40 rounds a stuck
    // engine fails the assertion instead of hanging.
    for (int i = 0; i < 40 && rec.dltrs.empty() && d.protocol().tasksTimer().isActive(); ++i) {
        tarvex::Clock::advanceMs(d.protocol().tasksTimer().interval());
        d.protocol().Vantri_ProcessTasks();
    }
    ASSERT_FALSE(rec.dltrs.empty());
    EXPECT_EQ(rec.dltrs[0].phy, DL_DBPSK_400_PROT_E);
    // The device was set to 50 bit/s before, which would give 868850150 instead of 868849800. The
    // 350 Hz between them show whether the frequency followed the phy of the request.
    EXPECT_EQ(quint32(rec.dltrs[0].frequency), frequencyAt(400)) << "the channel offset of the phy it is sent on";
}
