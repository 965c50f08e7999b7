// The device-side checks against a simulated device: uplinks enciphered the way the
// firmware does at chosen iterators, downlinks verified and deciphered the same way.
#include "packet_checks.h"
#include "preamble.h"

#include "device_sim.h"

#include "clock.h"
#include "dltr.h"
#include "logger.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace sectest;
using tarvex::Clock;
using tarvex::FixedClockScope;

namespace {

// Drives check_crc, decode, encode and update_crypto_iter against DeviceSim, then compares the
// payload, iterators and key contexts they leave. For an uplink, the simulator enciphers a packet,
// the test may damage its code, and check_crc updates both device model and packet in place. A
// downlink goes the other way: encode fills the packet and the simulator has to accept it. The
// time limits depend on the shared Clock, pinned by FixedClockScope, so the device's timestamps
// are set relative to kT0 before a check.
constexpr int64_t kT0 = 1800000000000; // a fixed "now", ms since the epoch
constexpr int64_t kSec = 1000;
constexpr int64_t kHour = 3600 * kSec;
constexpr int64_t kDay = 24 * kHour;
constexpr uint32_t kModem = 0x6F1234;

// Gives 32 different bytes, starting A5, A2, AB; the largest product, 31 * 7 = 217, still fits in
// a byte. The two 16-byte halves therefore differ, and XTEA run with the halves in the wrong order
// would not match the simulator.
DeviceSim::Key testKey()
{
    DeviceSim::Key k;
    for (int i = 0; i < 32; ++i)
        k[size_t(i)] = uint8_t(0xA5 ^ (i * 7));
    return k;
}

vantri_dev_model device(int revision, uint32_t ulIter = 0, uint32_t dlIter = 0)
{
    vantri_dev_model m;
    m.modem_id = kModem;
    m.vantri_ver = revision;
    const auto k = testKey();
    std::copy(k.begin(), k.end(), m.key.begin());
    m.crypto_iter_ul = ulIter;
    m.crypto_iter_dl = dlIter;
    return m;
}

// Byte i is tag + 17 * i cut to eight bits, so tag 1 gives 01 12 23 34 45 56 67 78. With n = 0 the
// payload is empty.
QByteArray plainPayload(uint8_t tag, int n = 8)
{
    QByteArray p(n, '\0');
    for (int i = 0; i < n; ++i)
        p[i] = char(tag + 17 * i);
    return p;
}

// Everything of the device model that a check may touch.
struct SecurityState {
    vantri_key_ctx ctx;
    uint32_t ul, dl;
    bool ready, synced;
    int64_t lastSuccess, lastFullScan;
    uint32_t preamble;

    explicit SecurityState(const vantri_dev_model& m)
        : ctx(m.key_ctx), ul(m.crypto_iter_ul), dl(m.crypto_iter_dl), ready(m.key_ctx_ready),
          synced(m.mic_synced), lastSuccess(m.last_mic_success_ms), lastFullScan(m.last_full_scan_ms),
          preamble(m.dl_preamble)
    {
    }
    // Compares the key contexts byte for byte, work blocks included, so a failed check that had
    // calculated on the stored contexts would show up. The full-scan time is left out because a
    // failed full scan may move it; the caller tests that on its own.
    bool sameExceptFullScan(const SecurityState& o) const
    {
        return std::memcmp(&ctx, &o.ctx, sizeof ctx) == 0 && ul == o.ul && dl == o.dl && ready == o.ready
            && synced == o.synced && lastSuccess == o.lastSuccess && preamble == o.preamble;
    }
};

} // namespace

// ---- Uplinks with an integrity code: the chain cases as scenarios --------------------------

struct Step {
    // Counted from the previous step, so advances add up: kHour followed by kDay puts the last
    // packet 25 hours after the first.
    int64_t advanceMs;  // clock moves before the packet
    // Bits 8 to 19 are the chain position and bits 0 to 7 travel in the packet: 0x64AA is position
    // 0x64 = 100 with low byte 0xAA. The check has to find the position itself.
    uint32_t iter;      // 20-bit iterator the device enciphers at
    bool corrupt;       // integrity code damaged in transit
    bool pass;
    // Can go down as well as up: a late 0x1FE accepted after 0x202 leaves 0x1FE stored. A failed
    // step keeps the earlier value.
    uint32_t iterAfter; // the device's stored uplink iterator after the check
    // True after a packet found by searching along the chain, false after a direct match, a late
    // packet or a restart. A failed packet leaves it as it was.
    bool syncedAfter;
};

struct Scenario {
    const char* name;
    uint32_t startIter;
    int64_t lastSuccessAgo; // ms before now of the last passed check
    int64_t lastFullScanAgo;
    std::vector<Step> steps;
};

TEST(PacketChecks, MicChainScenarios)
{
    // Chain distance is the difference of iter >> 8. From 0x1F0, position 1, 0x64AA is 99 steps on
    // and passes, while 0x66AA is 101 steps on and fails. 0x7D0AA is position 2000, within reach
    // of the full scan because the last success is 4 days old and the last scan 2 days old. The
    // fall-back for late packets counts single iterators instead: 0x202 - 0x1FE = 4 passes, 0x205
    // - 0x1FE = 7 fails.
    const Scenario scenarios[] = {
        {"same block, ahead: direct", 0x105, 60 * kSec, kDay,
         {{0, 0x107, false, true, 0x107, false}}},
        {"copy heard again within 10 s", 0x105, 60 * kSec, kDay,
         {{0, 0x107, false, true, 0x107, false}, {2 * kSec, 0x107, false, true, 0x107, false}}},
        {"same iterator after 10 s is a replay", 0x105, 60 * kSec, kDay,
         {{0, 0x107, false, true, 0x107, false}, {11 * kSec, 0x107, false, false, 0x107, false}}},
        {"four behind within 10 s", 0x105, 60 * kSec, kDay,
         {{0, 0x108, false, true, 0x108, false}, {kSec, 0x104, false, true, 0x104, false}}},
        {"five behind within 10 s fails", 0x105, 60 * kSec, kDay,
         {{0, 0x108, false, true, 0x108, false}, {kSec, 0x103, false, false, 0x108, false}}},
        {"next block: search of one step", 0x1F0, 60 * kSec, kDay,
         {{0, 0x203, false, true, 0x203, true}}},
        {"skipped blocks: 99 steps", 0x1F0, 60 * kSec, kDay,
         {{0, 0x64AA, false, true, 0x64AA, true}}},
        {"skipped blocks: 101 steps is too far", 0x1F0, 60 * kSec, kDay,
         {{0, 0x66AA, false, false, 0x1F0, false}}},
        {"late packet of the previous block within 10 s", 0x1F0, 60 * kSec, kDay,
         {{0, 0x202, false, true, 0x202, true},
          {3 * kSec, 0x1FE, false, true, 0x1FE, false},
          {kSec, 0x204, false, true, 0x204, true}}},
        {"late packet of the previous block after 10 s", 0x1F0, 60 * kSec, kDay,
         {{0, 0x202, false, true, 0x202, true}, {11 * kSec, 0x1FE, false, false, 0x202, true}}},
        {"previous block too far back for the fall-back", 0x1F0, 60 * kSec, kDay,
         {{0, 0x205, false, true, 0x205, true}, {kSec, 0x1FE, false, false, 0x205, true}}},
        {"restart to chain position 0", 0x3456, 60 * kSec, kDay,
         {{0, 0x005, false, true, 0x005, false}, {kSec, 0x006, false, true, 0x006, false}}},
        {"wrap at 0xFFFFF", 0xFFFF0, 60 * kSec, kDay,
         {{0, 0xFFFFE, false, true, 0xFFFFE, false}, {kSec, 0x00110, false, true, 0x00110, true}}},
        {"first uplink of a new device", 0, 0, 0, {{0, 0x003, false, true, 0x003, false}}},
        {"full scan: silent 4 days, last full scan 2 days ago", 0x1F0, 4 * kDay, 2 * kDay,
         {{0, 0x7D0AA, false, true, 0x7D0AA, true}}},
        {"full scan at most once a day after a failure", 0x1F0, 4 * kDay, 2 * kDay,
         {{0, 0x7D0AA, true, false, 0x1F0, false},
          {kHour, 0x7D0AA, false, false, 0x1F0, false},
          {kDay, 0x7D0AB, false, true, 0x7D0AB, true}}},
        {"corrupt code on the direct path", 0x105, 60 * kSec, kDay,
         {{0, 0x107, true, false, 0x105, false}}},
    };

    DeviceSim sim(kModem, testKey());
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        FixedClockScope clock(kT0);
        vantri_dev_model dev = device(5, sc.startIter);
        // Zero has to stay zero: kT0 - 0 would say that a check passed just now, not that none has
        // passed yet.
        dev.last_mic_success_ms = sc.lastSuccessAgo ? kT0 - sc.lastSuccessAgo : 0;
        dev.last_full_scan_ms = sc.lastFullScanAgo ? kT0 - sc.lastFullScanAgo : 0;

        int index = 0;
        for (const Step& st : sc.steps) {
            SCOPED_TRACE("step " + std::to_string(index));
            // The clock moves before the check, since the limits apply to the time of checking:
            // 0x107 repeated after 2 s passes, after 11 s it fails.
            Clock::advanceMs(st.advanceMs);
            // 0xA0 is 0x80 for system plus 0x20 for multi, with the ack bit 0x40 clear. The low
            // five bits take the step number, so step 2 sends 0xA2.
            const uint8_t header = uint8_t(0xA0 | (index & 0x1F)); // system + multi, iterator
            const QByteArray plain = plainPayload(uint8_t(index + 1));
            ultr_model u = sim.micUplink(st.iter, header, plain);
            if (st.corrupt)
                u.crypto_mic ^= 0x000100;
            const QByteArray sent = u.payload;

            // ASSERT ends the test at the first wrong verdict, because later steps build on the
            // state this one leaves.
            ASSERT_EQ(check_crc(dev, u), st.pass);
            EXPECT_EQ(dev.crypto_iter_ul, st.iterAfter);
            EXPECT_EQ(dev.mic_synced, st.syncedAfter);
            if (st.pass) {
                EXPECT_EQ(u.payload, plain);
                EXPECT_TRUE(u.f_system);
                EXPECT_FALSE(u.f_ack);
                EXPECT_TRUE(u.f_multi);
                EXPECT_EQ(u.iterator, uint32_t(index & 0x1F));
                // The time is renewed by a repeated or late packet too, not just by one that moves
                // the iterator forward.
                EXPECT_EQ(dev.last_mic_success_ms, Clock::nowMs());
            } else {
                EXPECT_EQ(u.payload, sent);
            }
            ++index;
        }
    }
}

// A rejected packet must not move the iterators, contexts or success time, or a damaged packet
// could put the server out of step with the device. The time of a full scan is the exception: it
// is recorded on failure so that the next bad packet does not start another long scan the same
// day.
TEST(PacketChecks, FailedCheckChangesNothingButTheTimeOfAFailedFullScan)
{
    DeviceSim sim(kModem, testKey());
    struct Row { const char* name; int64_t lastSuccessAgo; int64_t lastFullScanAgo; bool fullScanRecorded; };
    const Row rows[] = {
        {"short search", 60 * kSec, 2 * kDay, false},
        {"full scan", 4 * kDay, 2 * kDay, true},
        {"full scan already done today", 4 * kDay, 2 * kHour, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FixedClockScope clock(kT0);
        vantri_dev_model dev = device(5, 0x2F0);
        dev.last_mic_success_ms = kT0 - r.lastSuccessAgo;
        dev.last_full_scan_ms = kT0 - r.lastFullScanAgo;
        // The contexts are built before the snapshot, so that deriving them for the first time
        // does not count as a change.
        check_keys_ctx(&dev);
        const SecurityState before(dev);

        // 0x2F5 lies in the stored position 2, just ahead of 0x2F0, so the packet would pass if
        // the next line did not flip the top bit of its 24-bit code.
        ultr_model u = sim.micUplink(0x2F5, 0x01, plainPayload(9));
        u.crypto_mic ^= 0x800000;
        const ultr_model sent = u;
        ASSERT_FALSE(check_crc(dev, u));

        EXPECT_TRUE(SecurityState(dev).sameExceptFullScan(before));
        EXPECT_EQ(dev.last_full_scan_ms, r.fullScanRecorded ? kT0 : kT0 - r.lastFullScanAgo);
        EXPECT_EQ(u.payload, sent.payload);
        EXPECT_EQ(u.f_system, sent.f_system);
        EXPECT_EQ(u.iterator, sent.iterator);
    }
}

// Position 2000 is 1999 steps from the stored position 1, beyond the short search, so both packets
// reach the full scan and its log lines.
TEST(PacketChecks, FullScanLogsItsResult)
{
    DeviceSim sim(kModem, testKey());
    FixedClockScope clock(kT0);
    _logger().set_level(DEBUG);

    vantri_dev_model dev = device(5, 0x1F0);
    dev.last_mic_success_ms = kT0 - 4 * kDay;
    dev.last_full_scan_ms = kT0 - 2 * kDay;
    ultr_model good = sim.micUplink(0x7D0AA, 0x02, plainPayload(3));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(check_crc(dev, good));
    const std::string success = testing::internal::GetCapturedStderr();
    EXPECT_NE(success.find("Succesful MIC check on full scan, ID:" + std::to_string(kModem) + ", elapsed: "),
              std::string::npos)
        << success;

    // A second device is needed because the success above renewed the first one's last success
    // time, and a full scan requires a long silence.
    vantri_dev_model lost = device(5, 0x1F0);
    lost.last_mic_success_ms = kT0 - 4 * kDay;
    lost.last_full_scan_ms = kT0 - 2 * kDay;
    ultr_model bad = sim.micUplink(0x7D0AA, 0x02, plainPayload(3));
    bad.crypto_mic ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(check_crc(lost, bad));
    const std::string failure = testing::internal::GetCapturedStderr();
    EXPECT_NE(failure.find("Unsuccessful MIC check on full scan, ID:" + std::to_string(kModem)), std::string::npos)
        << failure;
    // The level belongs to the shared logger and would otherwise carry over into later tests. The
    // checks above use EXPECT, so a failed one still reaches this line.
    _logger().set_level(ERROR);
}

// A late packet of the previous chain position whose code fails is told on the main log at
// DEBUG, and nowhere when the log is at a higher level.
TEST(PacketChecks, FailedLatePacketOfThePreviousPositionIsLoggedAtDebug)
{
    DeviceSim sim(kModem, testKey());
    // 254 is 0xFE, the byte of 0x1FE that travels, and 514 is 0x202, the iterator stored by the
    // packet accepted before it.
    const std::string line = "MIC check failed for a late packet of the previous chain position, ID:"
        + std::to_string(kModem) + ", packet iterator low byte: 254, device iterator: 514";
    const struct {
        const char* name;
        LogLevel level;
        bool logged;
    } cases[] = {{"at DEBUG", DEBUG, true}, {"at ERROR", ERROR, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedClockScope clock(kT0);
        vantri_dev_model dev = device(5, 0x1F0);
        dev.last_mic_success_ms = kT0 - 60 * kSec;
        dev.last_full_scan_ms = kT0 - kDay;
        // Moves the device from position 1 to 2 and leaves position 1 as the previous one, which
        // the late 0x1FE, four iterators back, is checked against.
        ultr_model next = sim.micUplink(0x202, 0x01, plainPayload(1));
        ASSERT_TRUE(check_crc(dev, next));
        Clock::advanceMs(3 * kSec);
        ultr_model late = sim.micUplink(0x1FE, 0x02, plainPayload(2));
        late.crypto_mic ^= 0x000100;

        // Set after the first packet has been checked and just before the capture, so stderr holds
        // the output for the late packet alone.
        _logger().set_level(c.level);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(check_crc(dev, late));
        const std::string out = testing::internal::GetCapturedStderr();
        _logger().set_level(ERROR);
        if (c.logged) {
            EXPECT_NE(out.find(line), std::string::npos) << out;
            EXPECT_NE(out.find(" Debug "), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// A position is the iterator shifted right by 8, so stray high bits would ask for one beyond
// 0xFFF. 0xFFF00105 must act as 0x00105, and 0xABC12345 as 0x12345 even though the uplink does not
// advance the downlink side.
TEST(PacketChecks, IteratorsFromOutsideAreMaskedToTwentyBits)
{
    DeviceSim sim(kModem, testKey());
    FixedClockScope clock(kT0);
    vantri_dev_model dev = device(5, 0xFFF00105u, 0xABC12345u); // as if read from storage or JSON
    dev.last_mic_success_ms = kT0 - 60 * kSec;
    ultr_model u = sim.micUplink(0x00107, 0x00, plainPayload(1));
    ASSERT_TRUE(check_crc(dev, u));
    EXPECT_EQ(dev.crypto_iter_ul, 0x107u);
    EXPECT_EQ(dev.crypto_iter_dl, 0x12345u);

    update_crypto_iter(dev, 0xFF0002FFu);
    EXPECT_EQ(dev.crypto_iter_dl, 0x2FFu);
}

// In the MIC format the header byte shares the buffer with the payload: 1 + 399 = 400 bytes fit, 1
// + 400 do not. The code covers nine bytes whatever the length, so with a 5-byte payload the last
// three count as zero.
TEST(PacketChecks, PayloadLengths)
{
    DeviceSim sim(kModem, testKey());
    FixedClockScope clock(kT0);
    struct Row { const char* name; int revision; int length; bool pass; };
    const Row rows[] = {
        {"MIC format, short payload", 5, 5, true},
        {"MIC format, empty payload", 5, 0, true},
        {"MIC format, 399 bytes fill the buffer", 5, 399, true},
        {"MIC format, 400 bytes do not fit", 5, 400, false},
        {"CRC format, 400 bytes do not fit", 4, 401, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vantri_dev_model dev = device(r.revision, 0x105);
        dev.last_mic_success_ms = kT0 - 60 * kSec;
        const QByteArray plain = plainPayload(7, r.length);
        ultr_model u = r.revision >= 5 ? sim.micUplink(0x106, 0x41, plain) : sim.xteaUplink(1, plain);
        const QByteArray sent = u.payload;
        ASSERT_EQ(check_crc(dev, u), r.pass);
        EXPECT_EQ(u.payload, r.pass ? plain : sent);
    }
}

// ---- Uplinks with a CRC-8 -------------------------------------------------------------------

TEST(PacketChecks, CrcFormats)
{
    DeviceSim sim(kModem, testKey());
    const QByteArray plain = QByteArray::fromHex("0102030405060708");

    struct Row {
        const char* name;
        int revision;
        // Without a key, revision 4 still tests the CRC, on the bytes as they arrive, while
        // revision 5 accepts the packet without testing it.
        bool noKey;
        ultr_model packet;
        uint32_t crcXor; // damage to the carried CRC
        bool pass;
        QByteArray payloadAfter;
    };
    ultr_model plainPacket;
    plainPacket.generation = 1;
    plainPacket.payload = plain;
    plainPacket.crc_internal = 0x83; // CRC-8/MAXIM of 01..08, computed bit by bit outside this code
    ultr_model garbage = plainPacket;
    garbage.payload = QByteArray::fromHex("deadbeefdeadbeef");
    garbage.crc_internal = 0;

    const ultr_model rev4 = sim.xteaUplink(1, plain);
    const ultr_model gen1 = sim.gen1Uplink(plain);
    // The CRC covers the plain bytes, so the check has to decipher before it can judge, and must
    // still hand back the payload as sent when the CRC is wrong. That is why the failing rows with
    // a key expect the enciphered bytes.
    const Row rows[] = {
        {"revision 4: deciphered, CRC over the plain bytes", 4, false, rev4, 0, true, plain},
        {"revision 4: wrong CRC leaves the payload enciphered", 4, false, rev4, 0x01, false, rev4.payload},
        {"revision 4 without key: CRC over the bytes as sent", 4, true, plainPacket, 0, true, plain},
        {"revision 4 without key: wrong CRC", 4, true, plainPacket, 0x80, false, plain},
        {"revision 5 generation 1: master context, IV 0", 5, false, gen1, 0, true, plain},
        {"revision 5 generation 1: wrong CRC", 5, false, gen1, 0x10, false, gen1.payload},
        {"revision 5 without key: passes unverified and plain", 5, true, garbage, 0, true, garbage.payload},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vantri_dev_model dev = device(r.revision, 0x12345, 0x54321); // iterators play no part
        dev.no_key = r.noKey;
        ultr_model u = r.packet;
        u.crc_internal ^= r.crcXor;
        EXPECT_EQ(check_crc(dev, u), r.pass);
        EXPECT_EQ(u.payload.toHex(), r.payloadAfter.toHex());
        EXPECT_EQ(dev.crypto_iter_ul, 0x12345u);
    }
}

// The generation 0 packet is enciphered with XTEA whatever the revision, which is why 5 is in the
// list beside 0 and 3. With no_key set, decode must leave the payload as it came.
TEST(PacketChecks, DecodeDeciphersGenerationZeroWithoutChecking)
{
    DeviceSim sim(kModem, testKey());
    const QByteArray plain = QByteArray::fromHex("1122334455667788");
    for (int revision : {0, 3, 5}) {
        vantri_dev_model dev = device(revision);
        ultr_model u = sim.xteaUplink(0, plain);
        u.crc_internal ^= 0xFF; // not looked at
        decode(dev, u);
        EXPECT_EQ(u.payload.toHex(), plain.toHex()) << revision;
    }
    vantri_dev_model noKey = device(3);
    noKey.no_key = true;
    ultr_model u = sim.xteaUplink(0, plain);
    const QByteArray sent = u.payload;
    decode(noKey, u);
    EXPECT_EQ(u.payload, sent);
}

// ---- Downlinks --------------------------------------------------------------------------------

namespace {

// The defaults give header 0x40 plus the iterator; system without ack gives 0x80 instead. The
// crypto iterator, integrity code and preamble are left for encode to fill in.
dltr downlink(uint8_t iterator, const QByteArray& payload, bool system = false, bool ack = true)
{
    dltr d;
    ultr_model& p = d.get_mutable_model();
    p.modem_id = kModem;
    p.iterator = iterator;
    p.f_system = system;
    p.f_ack = ack;
    p.payload = payload;
    return d;
}

} // namespace

// Each row sends two downlinks from one device, so the second shows whether encode moved its
// contexts along with the iterator. From 0x1FF the first goes out at position 1 and the second at
// position 2; from 0xFFFFF the position returns from 0xFFF to 0. A context left at the old
// position gives a code the simulator rejects.
TEST(PacketChecks, EncodeAtChainBoundaries)
{
    DeviceSim sim(kModem, testKey());
    struct Row { const char* name; uint32_t start; uint32_t next; };
    const Row rows[] = {
        {"0x1FF: the chain steps once", 0x1FF, 0x200},
        {"0x2FF: the chain steps once", 0x2FF, 0x300},
        {"0xFFFFF: wraps to the root", 0xFFFFF, 0x00000},
        {"mid-block", 0x12345, 0x12346},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vantri_dev_model dev = device(5, 0, r.start);
        for (uint32_t expectedIter : {r.start, r.next}) {
            const QByteArray plain = plainPayload(uint8_t(expectedIter));
            dltr d = downlink(uint8_t(expectedIter & 0x1F), plain, true, false);
            // True tells the caller that the device model has changed and has to be saved, here
            // because an iterator was used up.
            ASSERT_TRUE(encode(dev, d));
            const ultr_model& p = d.get_model();
            EXPECT_EQ(p.crypto_iter, expectedIter);
            EXPECT_NE(p.payload, plain);

            uint8_t header = 0;
            QByteArray got;
            ASSERT_TRUE(sim.acceptMagmaDownlink(p, header, got)) << std::hex << expectedIter;
            EXPECT_EQ(got, plain);
            EXPECT_EQ(header, uint8_t(0x80 | (expectedIter & 0x1F)));
            // The word can be computed again for comparison because the non-zero modem id, used as
            // the seed, gives the same word each time.
            EXPECT_EQ(p.preambula, preambula(int(kModem)));
            EXPECT_EQ(dev.dl_preamble, p.preambula);
        }
        // Two downlinks use up two iterators: the first row ends at 0x201, the one that wraps at
        // 1.
        EXPECT_EQ(dev.crypto_iter_dl, (r.next + 1) & 0xFFFFF);
    }
}

// The device's report overrides the server's own count: 0x11 would be next, but 0x4567 must be
// used. That is position 0x45 instead of 0, so the downlink contexts have to follow the number or
// the simulator rejects the code.
TEST(PacketChecks, EncodeFollowsTheIteratorTheDeviceReports)
{
    DeviceSim sim(kModem, testKey());
    vantri_dev_model dev = device(5, 0, 0x10);
    dltr first = downlink(1, plainPayload(1));
    ASSERT_TRUE(encode(dev, first));

    update_crypto_iter(dev, 0x4567);
    dltr d = downlink(2, plainPayload(2));
    ASSERT_TRUE(encode(dev, d));
    EXPECT_EQ(d.get_model().crypto_iter, 0x4567u);
    uint8_t header = 0;
    QByteArray got;
    EXPECT_TRUE(sim.acceptMagmaDownlink(d.get_model(), header, got));
    EXPECT_EQ(got, plainPayload(2));
    EXPECT_EQ(header, 0x40 | 2);

    // Before any context exists, the report alone derives the chain at the new iterator.
    vantri_dev_model fresh = device(5, 0, 0);
    // 0x1FF is position 1, so contexts left at position 0 would fail in the simulator.
    update_crypto_iter(fresh, 0x1FF);
    EXPECT_TRUE(fresh.key_ctx_ready);
    dltr e = downlink(3, plainPayload(3));
    ASSERT_TRUE(encode(fresh, e));
    EXPECT_TRUE(sim.acceptMagmaDownlink(e.get_model(), header, got));
}

TEST(PacketChecks, EncodeOlderRevisionsAndDevicesWithoutKey)
{
    DeviceSim sim(kModem, testKey());
    const QByteArray plain = plainPayload(5, 20); // crosses two keystream blocks

    vantri_dev_model rev3 = device(3);
    dltr d = downlink(7, plain);
    EXPECT_FALSE(encode(rev3, d)); // nothing to save
    EXPECT_EQ(d.get_model().payload.size(), plain.size());
    EXPECT_NE(d.get_model().payload, plain);
    // The keystream starts from the packet's five-bit iterator and the modem id, so encode has to
    // leave both as the simulator will read them.
    EXPECT_EQ(sim.xteaStreamDownlink(d.get_model()), plain);

    struct Row { const char* name; int revision; };
    for (const Row& r : {Row{"revision 3 without key leaves plain", 3}, Row{"revision 5 without key leaves plain", 5}}) {
        vantri_dev_model dev = device(r.revision, 0, 0x77);
        dev.no_key = true;
        dltr plainDl = downlink(7, plain);
        EXPECT_FALSE(encode(dev, plainDl)) << r.name;
        EXPECT_EQ(plainDl.get_model().payload, plain) << r.name;
        // Without a key no iterator is spent, even at revision 5: the packet keeps 0 and the
        // device keeps 0x77.
        EXPECT_EQ(plainDl.get_model().crypto_iter, 0u) << r.name;
        EXPECT_EQ(dev.crypto_iter_dl, 0x77u) << r.name;
    }
}

// The step from position 1 to 2 must keep the contexts of position 1 as the previous ones, so that
// a late packet such as 0x1FE can be checked against them.
TEST(PacketChecks, SearchKeepsThePreviousPositionForLatePackets)
{
    DeviceSim sim(kModem, testKey());
    FixedClockScope clock(kT0);
    vantri_dev_model dev = device(5, 0x1F0);
    check_keys_ctx(&dev);
    const vantri_key_ctx before = dev.key_ctx;

    ultr_model u = sim.micUplink(0x203, 0x00, plainPayload(4));
    ASSERT_TRUE(check_crc(dev, u));
    EXPECT_EQ(std::memcmp(&dev.key_ctx->prev_ul_chain_ctx, &before.ul_chain_ctx, sizeof(magma_ctx)), 0);
    // For the MIC and counter contexts just the keys are compared, since calculating with them
    // overwrites their work block.
    EXPECT_EQ(std::memcmp(&dev.key_ctx->prev_ul_mic_ctx.key, &before.ul_mic_ctx.key, 32), 0);
    EXPECT_EQ(std::memcmp(&dev.key_ctx->prev_ul_ctr_ctx.key, &before.ul_ctr_ctx.key, 32), 0);
    EXPECT_NE(std::memcmp(&dev.key_ctx->ul_chain_ctx.key, &before.ul_chain_ctx.key, 32), 0);
    // The root stays where it was.
    EXPECT_EQ(std::memcmp(&dev.key_ctx->ul_root_chain_ctx, &before.ul_root_chain_ctx, sizeof(magma_ctx)), 0);
}
