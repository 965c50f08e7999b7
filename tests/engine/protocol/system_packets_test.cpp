// Device system packets: heartbeats, group starts, history clears, the clock report, mode
// and settings reports, and acknowledgements that match no downlink.
#include "prot_test_support.h"

using namespace prottest;

// Adds nothing to the base fixture, so these tests start in DRX unless they set another mode.
class SystemPackets : public ProtTest {};

TEST_F(SystemPackets, ModemInfoBecomesADeviceHeartbeat)
{
    // The temperature and power bytes are signed: EB is -21 and F6 is -10. Noise is the byte less
    // 150, so 5A (90) gives -60. The two voltages in this test fit 2 V plus hundredths in the low
    // seven bits, plus 1 V when the top bit is set: 85 gives 2 + 1 + 0.05 = 3.05.
    const QString comment = receive(S | 3, "01 00 85 EB 0A 0C 5A F6");
    ASSERT_EQ(dev.heartbeats.size(), 1u);
    const hb_model& hb = dev.heartbeats[0];
    EXPECT_EQ(hb.modem_id, 0x1A2B3Cu);
    EXPECT_EQ(hb.station_id, 7u);
    EXPECT_EQ(hb.iterator, 3);
    EXPECT_FLOAT_EQ(hb.voltage, 3.05f);
    EXPECT_FLOAT_EQ(hb.temperature, -21.0f);
    EXPECT_EQ(hb.aver_dl_snr, 10);
    EXPECT_EQ(hb.aver_ul_snr, 12);
    EXPECT_EQ(hb.noise, -60);
    EXPECT_EQ(hb.tx_pwr, -10);
    EXPECT_EQ(comment, QString::fromUtf8(" - Modem info: 3.05V, -21\u00B0C, Average SNR DL 10, UL 12, Noise -60, PWR -10dBm"));

    // The top bit of the voltage byte is clear here: 32 is 50, so 2 + 0.50 = 2.5 V.
    receive(S | 4, "01 00 32 14 00 00 00 0E");
    EXPECT_FLOAT_EQ(dev.heartbeats[1].voltage, 2.5f);
}

// The steps build on each other: the slot states and the open group left by one uplink are what
// the next one acts on, so their order matters.
TEST_F(SystemPackets, GroupStartsAndHistoryClears)
{
    // A processed single message, then a checksum group start without ACK clears it.
    receive(1, "0102030405060708");
    EXPECT_EQ(rxSlot(1)->state, PACKET_PROCESSED);
    // The length byte 0A is 10 and includes one checksum byte, which leaves 9 bytes of data. The
    // 05 form below has no checksum, so its 14 is reported as the full 20 bytes.
    EXPECT_EQ(receive(S | M | 2, "020A000000000000"), " - New group, clear processed packets, 9 bytes");
    EXPECT_EQ(rxSlot(1)->state, PACKET_CLEARED);
    EXPECT_EQ(rxSlot(2)->state, PACKET_RECEIVED);

    // Group starts without checksum: a second one while a group is open clears the history.
    EXPECT_EQ(receive(S | M | 3, "0514000000000000"), " - New group, 20 bytes");
    EXPECT_TRUE(prot->groupOpen());
    EXPECT_EQ(receive(S | M | 4, "0514000000000000"), " - New group, clear UL history, 20 bytes");
    // Only the earlier group start is cleared; the packet that caused the clearing keeps its own
    // slot as received.
    EXPECT_EQ(rxSlot(3)->state, PACKET_CLEARED);
    EXPECT_EQ(rxSlot(4)->state, PACKET_RECEIVED);

    // History cleared: a recent one with a non-zero iterator credits the last downlink station.
    dev.last_sent_dl_bs = 12;
    EXPECT_EQ(receive(S | 4, "0400000000000000"), " - OK, server clears UL history");
    EXPECT_FALSE(prot->groupOpen());
    // The history clear also covers slot 4, the slot of its own iterator, which the group start
    // had filled.
    EXPECT_EQ(rxSlot(4)->state, PACKET_CLEARED);
    ASSERT_EQ(dev.ratings.size(), 1u);
    EXPECT_TRUE(dev.ratings[0].increase);
    EXPECT_EQ(dev.ratings[0].reason, VantriDevicePort::DL_DELIVERED);
    receive(S | 0, "0400000000000000"); // iterator 0: no credit
    EXPECT_EQ(dev.ratings.size(), 1u);
}

TEST_F(SystemPackets, ClockReport)
{
    // A positive deviceBehindSecs means the device's clock is slow, a negative one that it is
    // fast. textTail is the expected end of the comment, and an empty one matches any ending, so
    // such rows rest on the offset and packet checks.
    struct Row {
        const char* name;
        vantri_mode_t mode;
        qint64 deviceBehindSecs;
        qint64 savedAfterMs;
        bool locked;
        qint16 rtcOffset;
        bool timePacket;
        const char* textTail;
    };
    // The size of the error decides the answer. At 3 s nothing happens, at 300 s the offset is
    // stored for later, and at 10000 s a time packet is queued at once, though not in NRX. A
    // locked device gets the offset in the text only, and a report saved 31 s after it was heard
    // is not used for correction.
    const Row rows[] = {
        {"far behind, DRX", vantri_mode_t::DRX, 10000, 0, false, 0, true, ""},
        {"far behind, NRX", vantri_mode_t::NRX, 10000, 0, false, 0, false, ""},
        {"3 s off", vantri_mode_t::DRX, 3, 0, false, 0, false, ""},
        {"300 s off", vantri_mode_t::DRX, 300, 0, false, 300, false, ", RTC_offset = 300"},
        {"300 s ahead", vantri_mode_t::DRX, -300, 0, false, -300, false, ", RTC_offset = -300"},
        {"300 s off, locked", vantri_mode_t::DRX, 300, 0, true, 0, false, ", RTC_offset = 300, time sync locked"},
        {"saved 31 s late", vantri_mode_t::DRX, 300, 31000, false, 0, false, ""},
    };
    for (const auto& r : rows) {
        SetUp();
        prot->mutable_model()->dl_mode = r.mode;
        dev.time_locked = r.locked;
        // The report carries the device's clock in seconds, lowest byte first, in bytes 1 to 4.
        // With kNow at 1700000000 s (6553F100), a device 300 s behind reports 6553EFD4, sent as D4
        // EF 53 65.
        const quint32 clockSecs = static_cast<quint32>(kNow / 1000 - r.deviceBehindSecs);
        QByteArray p = bytes("08 00 00 00 00 14 64 00");
        for (int i = 0; i < 4; ++i)
            p[1 + i] = char((clockSecs >> (8 * i)) & 0xFF);
        ultr u = uplink(S | 5, p);
        // The uplink is built here and not through receive(), because the saved time has to differ
        // from the time it was heard.
        u.get_mutable_model().time_saved = QDateTime::fromMSecsSinceEpoch(kNow + r.savedAfterMs, Qt::UTC);
        prot->Vantri_ParseReceivedPacket(u);
        const QString& c = u.get_model().comment;
        EXPECT_TRUE(c.startsWith(" - OK, server clears UL history, DL_SNR 20, Noise -50, DT: ")) << r.name;
        EXPECT_TRUE(c.endsWith(r.textTail)) << r.name << " " << c.toStdString();
        EXPECT_EQ(prot->model()->rtc_offset, r.rtcOffset) << r.name;
        const auto pkts = txPackets();
        // A stored offset queues no packet of its own; it travels with a later acknowledgement, as
        // the next test shows.
        EXPECT_EQ(pkts.size(), r.timePacket ? 1u : 0u) << r.name;
        if (r.timePacket && !pkts.empty()) {
            QByteArray expected(8, '\0');
            // The correction is 09 followed by the server's time, lowest byte first: 00 F1 53 65
            // for kNow. The remaining bytes stay zero.
            expected[0] = 0x09;
            const quint32 now = static_cast<quint32>(kNow / 1000);
            for (int i = 0; i < 4; ++i)
                expected[1 + i] = char((now >> (8 * i)) & 0xFF);
            EXPECT_EQ(hexOf(pkts[0]->frame.payload), hexOf(expected)) << r.name;
            // The answer repeats the iterator of the report, 5, and does not ask for an
            // acknowledgement.
            EXPECT_EQ(pkts[0]->frame.header, S | 5);
            EXPECT_EQ(pkts[0]->state, PACKET_NEED_TO_SEND_RIGHT_NOW);
            EXPECT_EQ(pkts[0]->description, " - Send time correction");
        }
    }
}

// Two uplinks are needed: the clock report stores the offset, and the next uplink with the ACK bit
// makes the engine build the acknowledgement that carries it.
TEST_F(SystemPackets, ClockOffsetGoesOutWithTheNextAcknowledgement)
{
    QByteArray p = bytes("08 00 00 00 00 14 64 00");
    const quint32 clockSecs = static_cast<quint32>(kNow / 1000 - 300);
    for (int i = 0; i < 4; ++i)
        p[1 + i] = char((clockSecs >> (8 * i)) & 0xFF);
    receive(S | 5, p);
    receive(A | 6, "0102030405060708");
    const auto pkts = txPackets();
    ASSERT_EQ(pkts.size(), 1u);
    // 300 is 012C, sent lowest byte first in the last two bytes of the payload.
    EXPECT_EQ(hexOf(pkts[0]->frame.payload.mid(6, 2)), "2C 01");
    // The offset is reset as soon as the acknowledgement is built, before any task run sends it,
    // so a second acknowledgement would not apply the same correction twice.
    EXPECT_EQ(prot->model()->rtc_offset, 0);
}

TEST_F(SystemPackets, ModeReport)
{
    // Revision and mode start with values other than the reported ones, so the checks below prove
    // that the report changed them.
    dev.dev_model.vantri_ver = 4;
    prot->mutable_model()->dl_mode = vantri_mode_t::NRX;
    // Mode CRX, revision 5, uplink 26, downlink 12, plan 0x0A4C, crypto iterator 0x0123.
    const QString c = receive(S | 1, "0A 2A 1A 0C 0A 4C 01 23");
    EXPECT_EQ(prot->model()->dl_mode, vantri_mode_t::CRX);
    EXPECT_EQ(prot->model()->ul_phy, UL_DBPSK_3200_PROT_D);
    EXPECT_EQ(prot->model()->dl_phy, DL_DBPSK_3200_PROT_D);
    EXPECT_EQ(dev.dev_model.vantri_ver, 5);
    EXPECT_EQ(dev.dev_model.freq_plan, 0x0A4C);
    // The report gives only the upper part of the counter. The engine goes one step past it and
    // starts that block at zero: 0123 becomes 0124, times 256, which the comment shows as 124xx.
    EXPECT_EQ(dev.dev_model.crypto_iter_dl, (0x0123u + 1) * 256);
    EXPECT_EQ(dev.dev_model.prot_model.dl_mode, vantri_mode_t::CRX); // settings copied to the device
    EXPECT_EQ(dev.dev_model.dl_strength, 26);
    // The plan 0A4C is 2636 and is printed in two parts: 2636 / 64 = 41, and the low six bits, 12.
    EXPECT_EQ(c, " - Mode: CRX Vantri v5, PHY: UL_DBPSK_3200_PROT_D & DL_DBPSK_3200_PROT_D FPLAN:41&12  CIDL: 124xx");
    EXPECT_TRUE(prot->tasksTimer().isActive()); // CRX: the downlink side runs at once

    // The same report again changes nothing and clears the receive window.
    receive(7, "0102030405060708");
    receive(S | 1, "0A 2A 1A 0C 0A 4C 01 23");
    // Slot 7 was filled by the data uplink just before, so its cleared state can only come from
    // the repeated report.
    EXPECT_EQ(rxSlot(7)->state, PACKET_CLEARED);
}

// Two engines live in one process and get the same bytes. What counts as a repeat must be
// remembered per engine; shared memory would already mark the second report, the first one this
// device sends.
TEST_F(SystemPackets, ModeReportRepeatsArePerDevice)
{
    FakeDevice other;
    // Declared after its device and therefore destroyed first, so the engine never outlives the
    // device it points to.
    VantriProt otherProt(&other);
    other.prot = &otherProt;
    dev.last_sent_dl_bs = 5;

    ultr u1 = uplink(S | A | 1, bytes("0A 29 15 00 10 08 00 00"));
    otherProt.Vantri_ParseReceivedPacket(u1);
    ultr u2 = uplink(S | A | 1, bytes("0A 29 15 00 10 08 00 00"));
    prot->Vantri_ParseReceivedPacket(u2);
    EXPECT_FALSE(u2.get_model().comment.contains("Repeat")); // another device's report is no repeat
    // A new uplink object for each call, because the parser leaves its comment in the one it was
    // given.
    ultr u3 = uplink(S | A | 1, bytes("0A 29 15 00 10 08 00 00"));
    prot->Vantri_ParseReceivedPacket(u3);
    EXPECT_TRUE(u3.get_model().comment.endsWith(" - Repeat, reduce BS5 rating"));
}

// Three kinds of report that carry a mode, 0A, 06 00 and 06 13, reach a device that is switched
// off. None of them may switch it on again.
TEST_F(SystemPackets, OffStaysOff)
{
    prot->mutable_model()->dl_mode = vantri_mode_t::OFF;
    receive(S | 1, "0A 2A 15 00 10 08 00 00");
    receive(S | 2, "06 00 01 01 15 00 0E 00");
    receive(S | 3, "06 13 02 15 00 00 00 00");
    EXPECT_EQ(prot->model()->dl_mode, vantri_mode_t::OFF);
}

TEST_F(SystemPackets, SettingsReports)
{
    // The payload starts with 06 and the sub-command. The text is compared in full, so an empty
    // one means that the parser says nothing about the report.
    struct Row {
        const char* name;
        int vantriVer;
        const char* payload;
        const char* text;
    };
    // FF stands for an unchanged value in the first and antenna rows, and ends the list in the
    // uplink phys row, where the two 1C after it are not printed. Frequencies and the station
    // number are sent highest byte first: 33C87458 is 868775000 and 000102 is 258. The 0x13 row
    // treats the crypto counter as the mode report does: 0010 plus one gives 11xx.
    const Row rows[] = {
        {"all unchanged", 5, "06 00 FF FF FF FF FF FF",
         " - Mode: DRX, PHY: UL_DBPSK_50_PROT_D & DL_PSK_200 PWR: 15dBm - unchanged, clear UL history"},
        {"mode and phys", 5, "06 00 02 02 1A 0C 0E 00",
         " - Mode: CRX, PHY: UL_DBPSK_3200_PROT_D & DL_DBPSK_3200_PROT_D PWR: 14dBm"},
        {"handshake, revision 5", 5, "06 01 00 03 00 00 00 00", " - HANDSHAKE mode: HANDSHAKE_SIMPLE, MACK mode: MACK_3"},
        {"no handshake", 5, "06 01 00 00 00 00 00 00", " - HANDSHAKE mode: HANDSHAKE_NONE, MACK mode: MACK_0"},
        {"handshake, revision 4 ignored", 4, "06 01 00 03 00 00 00 00", ""},
        {"antennas", 5, "06 05 F6 01 FF 00 00 00", " - PWR: -10 dBm, TX_Antenna: SMA, RX_Antenna: UNCHANGED"},
        {"uplink phys", 5, "06 08 15 18 1A FF 1C 1C", " - UL bitrates: [ UL_DBPSK_50_PROT_D UL_DBPSK_400_PROT_D UL_DBPSK_3200_PROT_D ]"},
        {"downlink phys", 5, "06 09 00 01 02 03 0A 0B",
         " - DL bitrates: [ DL_PSK_200 DL_PSK_500 DL_PSK_5000 DL_PSK_FASTDL DL_DBPSK_50_PROT_D DL_DBPSK_400_PROT_D ]"},
        {"revision", 4, "06 0A 05 01 02 03 04 05", " - VANTRI REV 5, SUBREV 1, COMPILE_VER 2, HW_ID 3, HW_VER 4, BAND_ID 5"},
        {"uplink base frequency", 5, "06 0D 33 C8 74 58 00 00", " - UL_BASE_FREQ: 868775000 Hz"},
        {"downlink base frequency too low", 5, "06 0E 11 E1 A3 00 00 00", " - DL_BASE_FREQ: 300000000 Hz"},
        {"identity", 5, "06 11 00 00 00 01 00 FF", " - MANUFACTURER: UNKNOWN, HARDWARE_TYPE: TERNA5, PROTOCOL: MULTIPORT"},
        {"station and server", 5, "06 12 00 01 02 00 00 03", " - Last BS ID: 258, Server ID: 3"},
        {"mode report 0x13", 5, "06 13 02 1A 0C 07 00 10", " - Mode: CRX, PHY: UL_DBPSK_3200_PROT_D & DL_DBPSK_3200_PROT_D FPLAN: 7 CIDL: 11xx"},
        {"unknown sub-command", 5, "06 3F 00 00 00 00 00 00", ""},
    };
    for (const auto& r : rows) {
        SetUp();
        dev.dev_model.vantri_ver = r.vantriVer;
        dev.dev_model.hw_type = "OLD";
        EXPECT_EQ(receive(S | 1, bytes(r.payload)), r.text) << r.name;
        // Whatever the sub-command, the device's settings follow the engine's.
        EXPECT_EQ(dev.dev_model.prot_model.dl_mode, prot->model()->dl_mode) << r.name;
        // Rows that change no bitrates pass through the same copy, so the two lists have to match
        // for them as well.
        EXPECT_EQ(dev.dev_model.prot_model.ul_bitrates, prot->model()->ul_bitrates) << r.name;
    }
}

// The table above checks the texts; here one device takes the reports in turn and the stored
// values are checked.
TEST_F(SystemPackets, SettingsReportEffects)
{
    dev.dev_model.vantri_ver = 5;
    receive(S | 1, "06 01 00 03 00 00 00 00");
    // One report sets the number of messages per acknowledgement for both directions.
    EXPECT_EQ(prot->model()->ul_messages_per_ack, 3);
    EXPECT_EQ(prot->model()->dl_messages_per_ack, 3);
    receive(S | 2, "06 05 FF 01 00 00 00 00");
    // The antenna codes are 01 for SMA and 00 for PCB; the send antenna comes first.
    EXPECT_EQ(prot->model()->tx_antenna, vantri_rf_antenna_t::SMA);
    EXPECT_EQ(prot->model()->rx_antenna, vantri_rf_antenna_t::PCB);
    receive(S | 3, "06 08 1A 1C FF 00 00 00");
    // FF ends the list, so just the two phys before it are stored.
    EXPECT_EQ(prot->model()->ul_bitrates, (QList<vantri_phy_channel_t>{UL_DBPSK_3200_PROT_D, UL_DBPSK_25600_PROT_D}));
    receive(S | 4, "06 0D 33 C8 74 58 00 00");
    EXPECT_EQ(dev.dev_model.ul_base_freq, 868775000);
    receive(S | 5, "06 0E 11 E1 A3 00 00 00");
    // The 300 MHz value is printed in the comment, as the table shows, but not stored, so the
    // frequency stays 0.
    EXPECT_EQ(dev.dev_model.dl_base_freq, 0);
    dev.dev_model.protocol = "KEEP";
    receive(S | 6, "06 11 00 00 00 01 00 08"); // protocol 8 is UNKNOWN: the stored name stays
    EXPECT_EQ(dev.dev_model.hw_type, "TERNA5");
    EXPECT_EQ(dev.dev_model.protocol, "KEEP");
    // Manufacturer code 0 is printed as UNKNOWN, yet that word is not written to the device.
    EXPECT_EQ(dev.dev_model.manufacturer, "");
}

// Nothing was sent, so no packet waits for iterator 9. The acknowledgement still proves that the
// last station reached the device, and that is what gets credited.
TEST_F(SystemPackets, UnexpectedAcknowledgementStillCreditsTheStation)
{
    dev.last_sent_dl_bs = 21;
    dev.dl_freq_shift = 500;
    const QString c = receive(S | 9, "00 00 00 00 00 0A 5A C0");
    EXPECT_EQ(c, " - Unexpected Ack, Noise -60 UL 0dBm, DL_SNR 10");
    ASSERT_EQ(dev.ratings.size(), 1u);
    EXPECT_EQ(dev.ratings[0].reason, VantriDevicePort::DL_DELIVERED);
    EXPECT_EQ(dev.rating_passes, 1);
    // The frequency shift in use when the device answered is kept as the offset of that station,
    // and the running shift goes back to 0 so that it is not applied twice.
    EXPECT_DOUBLE_EQ(dev.dev_model.bs_data[21].f_offset, 500.0);
    EXPECT_EQ(dev.dl_freq_shift, 0);
    // With no packet matched there is no basis for changing the power.
    EXPECT_TRUE(dev.power_changes.empty());

    // An old acknowledgement credits nobody.
    SetUp();
    dev.last_sent_dl_bs = 21;
    // Dated 100 s before the clock, which SetUp() has put back to kNow. The device is new as well,
    // so an empty list cannot be left over from the part above.
    receive(S | 9, bytes("00 00 00 00 00 0A 5A C0"), kNow - 100000);
    EXPECT_TRUE(dev.ratings.empty());
}
