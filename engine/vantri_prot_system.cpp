// Device system packets: downlink acknowledgements, device heartbeats, group starts, history
// clears, the clock report and the settings the device reports about itself.
#include "clock.h"
#include "device_catalogues.h"
#include "vantri_prot.h"
#include "vantri_prot_uplink_context.h"

using namespace vantri_header;

namespace {

// Decodes the system packets of a device, applies what they say to the settings, the device port
// and the transmit state, and appends readable text to c.description. handleSystemPacket picks the
// handler by packet type. The handlers share vantri_active_pkt and rx_timer with the downlink task
// timer, group_open among the history, group start and clock handlers, and prev_sync from one mode
// report to the next. A time correction is queued as a packet, and a changed mode or phy in CRX
// mode wakes the task timer through Vantri_Force_process. kUnchanged is the byte with which a
// settings report leaves a field alone.
constexpr quint8 kUnchanged = 0xFF;

QString phyName(vantri_phy_channel_t phy)
{
    return ultr::vantri_str_from_phy(phy);
}

QString antennaText(quint8 b)
{
    // 0xFF has to be caught first, since the line below turns every value but 1 into PCB.
    if (b == kUnchanged)
        return QStringLiteral("UNCHANGED");
    return b == 1 ? QStringLiteral("SMA") : QStringLiteral("PCB");
}

// Supply voltage from the device's one-byte code.
float vccfromdev(quint8 code)
{
    // Bit 7 picks the base, 3 V when set and 2 V when clear, and the low seven bits add
    // hundredths: 0x9E is 3.0 + 30/100 = 3.30 V, 0x50 is 2.0 + 80/100 = 2.80 V.
    if (code & 0x80)
        return 3.0f + (code & 0x7F) / 100.0f;
    return 2.0f + code / 100.0f;
}

// Assigns `value` to `field` and reports whether that changed it.
template <class T>
bool assignChanged(T& field, T value)
{
    // The comparison has to come before the assignment, or the result would be false. Callers join
    // the results with |= and not ||, so a change in one field does not keep the next one from
    // being stored.
    const bool changed = field != value;
    field = value;
    return changed;
}

} // namespace

// Returns true for the two group starts, 0x02 and 0x05, and false for everything else, unknown
// types included.
bool VantriProt::handleSystemPacket(ParseContext& c)
{
    switch (c.type()) {
    case 0x00:
    case 0x03: handleDownlinkAck(c); return false;
    case 0x01: handleModemInfo(c); return false;
    case 0x02: handleGroupStartCrc(c); return true;
    case 0x04: handleHistoryCleared(c); return false;
    case 0x05: handleGroupStart(c); return true;
    case 0x06: handleSettingsReport(c); return false;
    case 0x08: handleClockReport(c); return false;
    case 0x0A: handleModeReport(c); return false;
    default: return false; // 0x07 and 0x09 are ignored
    }
}

// Raises the rating of the station that sent the last downlink and marks that downlink a success;
// with station 0 it does nothing. The callers test isRecent first, so an old uplink earns no
// credit.
void VantriProt::creditDelivered()
{
    const quint32 bs = dev->get_last_sent_dl_bs();
    if (bs == 0)
        return;
    dev->increaseBSRating(bs, VantriDevicePort::DL_DELIVERED);
    dev->mark_dl_success(true);
}

void VantriProt::handleDownlinkAck(ParseContext& c)
{
    const quint32 lastBs = dev->get_last_sent_dl_bs();
    // The station is credited before the ack is matched with the active packet, so a recent ack
    // counts for it even when the code below calls that ack unexpected.
    if (isRecent(c.ul) && lastBs != 0) {
        creditDelivered();
        dev->schedule_increase_all_bs_ratings();
        // The frequency shift of the retry reached the device: keep it as the station's offset.
        dev->keep_dl_freq_shift_as_offset(lastBs);
    }

    // The noise byte is offset by 150, so 50 means -100. Byte 7 has two uses: its low six bits are
    // the level printed in dBm, while bits 7 and 6 ask for less or more downlink power.
    const int noise = int(c.byte(6)) - 150;
    const QString report = QStringLiteral(", Noise ") + QString::number(noise) + QStringLiteral(" UL ")
        + QString::number(c.byte(7) & 0x3F) + QStringLiteral("dBm, ") + QStringLiteral("DL_SNR ")
        + QString::number(c.byte(5));

    // This copy of the pointer keeps the acknowledged packet alive to the end of the method, even
    // if Vantri_Resend_Pkt puts another one in vantri_active_pkt.
    const packet_ptr act = vantri_active_pkt;
    if (act->state != PACKET_WAIT_ACK || act->iter() != c.iter()) {
        c.description += QStringLiteral(" - Unexpected Ack") + report;
        return;
    }
    // The timer and its flag change together: for a packet already waiting, Vantri_ProcessTasks
    // starts rx_timer only while the flag is false, so a stale true would leave that wait without
    // a timeout.
    rx_timer.stop();
    rx_timer_armed = false;
    // A packet that belongs to an ack group is neither counted nor marked delivered here; it
    // reaches Vantri_Resend_Pkt still in its waiting state.
    if (act->ack_group == 0) {
        ++vantri_state.success_total;
        act->state = PACKET_DELIVERED;
    }
    // A step down is taken only when the iterator is a multiple of four, a step up on any
    // iterator. With byte 7 at 0x80, iterator 8 lowers the power by 3 and iterator 5 changes
    // nothing.
    if ((c.byte(7) & 0x80) && (c.iter() & 3) == 0)
        dev->changeDLpower(-3);
    else if (c.byte(7) & 0x40)
        dev->changeDLpower(+3);
    dev->set_last_dl_noise(noise);
    dev->set_last_dl_snr(c.byte(5), noise);

    const QString resendText = Vantri_Resend_Pkt(act, c.be32(1), c.multi());
    if (c.type() == 0x03)
        c.description += QStringLiteral(" - Acked, BS_ID %1, SERVER_ID %2").arg(c.be16(1)).arg(c.be16(3));
    else
        c.description += QStringLiteral(" - ") + resendText;
    c.description += report;
    if (c.type() == 0x00 && act->lowest_speed_try) {
        // The last try on the lowest speed got through: that speed is the device's speed now.
        act->lowest_speed_try = false;
        settings().dl_phy = dev->lowest_dl_speed();
        c.description += QStringLiteral(" DL phy saved");
    }
}

void VantriProt::handleModemInfo(ParseContext& c)
{
    const ultr_model& m = c.m();
    hb_model hb;
    hb.modem_id = m.modem_id;
    hb.station_id = m.station_id;
    hb.time_detected = m.time_detected;
    hb.time_saved = m.time_saved;
    hb.snr = m.snr;
    hb.rssi = m.rssi;
    hb.iterator = static_cast<qint32>(m.iterator);
    hb.phy = m.phy;
    hb.voltage = vccfromdev(c.byte(2));
    // Temperature and transmit power are signed bytes: 0xF6 is -10, and without the cast it would
    // be read as 246.
    hb.temperature = static_cast<qint8>(c.byte(3));
    hb.aver_ul_snr = c.byte(5);
    hb.aver_dl_snr = c.byte(4);
    hb.noise = static_cast<qint16>(int(c.byte(6)) - 150);
    hb.tx_pwr = static_cast<qint8>(c.byte(7));

    c.description += QStringLiteral(" - Modem info: ")
        + QString::fromUtf8("%1V, %2\u00B0C, Average SNR DL %3, UL %4, Noise %5, PWR %6dBm")
              .arg(QString::number(hb.voltage, 'g', 3))
              .arg(int(static_cast<qint8>(c.byte(3))))
              .arg(c.byte(4))
              .arg(c.byte(5))
              .arg(int(c.byte(6)) - 150)
              .arg(int(static_cast<qint8>(c.byte(7))));
    dev->emit_dev_hb_out(hb);
}

void VantriProt::handleGroupStartCrc(ParseContext& c)
{
    // The length byte counts one byte more than the data, so 13 is reported as 12 bytes. Only a
    // start without the ACK bit makes the engine forget the packets it has processed.
    const int dataBytes = int(c.byte(1)) - 1;
    if (!c.ack()) {
        Vantri_Clear_All_Processed_RX_Packets();
        c.description += QStringLiteral(" - New group, clear processed packets, ") + QString::number(dataBytes)
            + QStringLiteral(" bytes");
    } else {
        c.description += QStringLiteral(" - New group, ") + QString::number(dataBytes) + QStringLiteral(" bytes");
    }
}

void VantriProt::handleHistoryCleared(ParseContext& c)
{
    // An uplink with iterator 0 earns the station no credit, but the history is cleared all the
    // same.
    if (c.iter() != 0 && isRecent(c.ul))
        creditDelivered();
    c.description += QStringLiteral(" - OK, server clears UL history");
    Vantri_Clear_RX_Buffer(-1);
    group_open = false;
}

// A group still open here was closed by neither a history clear nor a clock report, so its
// received packets are dropped before the new group begins. Those two handlers empty the buffer
// themselves when they close a group, which is why the first branch does not.
void VantriProt::handleGroupStart(ParseContext& c)
{
    if (!group_open) {
        c.description += QStringLiteral(" - New group, ") + QString::number(c.byte(1)) + QStringLiteral(" bytes");
    } else {
        Vantri_Clear_RX_Buffer(-1);
        c.description += QStringLiteral(" - New group, clear UL history, ") + QString::number(c.byte(1))
            + QStringLiteral(" bytes");
    }
    group_open = true;
}

void VantriProt::handleClockReport(ParseContext& c)
{
    const ultr_model& m = c.m();
    if (c.iter() != 0 && isRecent(c.ul))
        creditDelivered();
    dev->set_last_dl_snr(c.byte(5), 0);
    c.description += QStringLiteral(" - OK, server clears UL history, ") + QStringLiteral("DL_SNR ")
        + QString::number(c.byte(5)) + QStringLiteral(", Noise ") + QString::number(int(c.byte(6)) - 150);
    Vantri_Clear_RX_Buffer(-1);
    group_open = false;
    // Unlike in handleDownlinkAck, the wish for less power is followed on any iterator, and bit 7
    // wins when both bits are set.
    if (c.byte(7) & 0x80)
        dev->changeDLpower(-3);
    else if (c.byte(7) & 0x40)
        dev->changeDLpower(+3);

    // The clock arrives lowest byte first: 80 51 01 00 is 0x00015180, or 86400 seconds. Each byte
    // is widened to 64 bits before its shift, so a top byte of 0x80 or more cannot make the time
    // negative.
    const qint64 deviceClock = qint64(c.byte(1)) | qint64(c.byte(2)) << 8 | qint64(c.byte(3)) << 16
        | qint64(c.byte(4)) << 24;
    c.description += QStringLiteral(", DT: ")
        + QDateTime::fromSecsSinceEpoch(deviceClock).toLocalTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    if (!m.time_detected.isValid())
        return; // nothing to judge the clock against

    const qint64 offset = m.time_detected.toSecsSinceEpoch() - deviceClock; // > 0: device behind
    const qint64 delay = m.time_detected.secsTo(m.time_saved);
    // The offset is only as good as the receive time, so the uplink must have been saved no more
    // than 5 seconds before and 30 seconds after its detection. Otherwise rtc_offset keeps its
    // earlier value.
    if (delay < -5 || delay > 30)
        return; // too old or too early to judge

    const bool locked = dev->isTimeSincLocked();
    // A locked clock skips this branch however far off it is. Its offset is then only logged and
    // set back to 0 below, so a value too large for 16 bits cannot end up as a correction.
    if ((offset < -8191 || offset > 8191) && !locked) {
        // Too far off for the acknowledgement's 14-bit offset: send the time itself.
        settings().rtc_offset = 0;
        const auto mode = settings().dl_mode;
        // In any other mode no time packet is queued, and rtc_offset stays at the 0 set above.
        if (mode != vantri_mode_t::DRX && mode != vantri_mode_t::CRX && mode != vantri_mode_t::TRANSPARENT)
            return;
        auto pkt = Vantri_AllocateTxPkt(8, 0, 0);
        if (!pkt)
            return;
        const quint32 now = static_cast<quint32>(tarvex::Clock::nowSecs());
        QByteArray& p = pkt->frame.payload;
        // The type byte comes first, then the time in bytes 1 to 4, lowest byte first as in the
        // device's own report.
        p[0] = char(0x09);
        for (int i = 0; i < 4; ++i)
            p[1 + i] = char((now >> (8 * i)) & 0xFF);
        // This replaces the whole header: a system packet under the iterator of the uplink being
        // answered, with neither the ACK nor the MULTI bit.
        pkt->frame.header = static_cast<quint8>(SYS | c.iter());
        pkt->state = PACKET_NEED_TO_SEND_RIGHT_NOW;
        pkt->description = QStringLiteral(" - Send time correction");
        pkt->priority = PRIO_LOW;
        return;
    }
    settings().rtc_offset = static_cast<qint16>(offset);
    // Differences under 6 seconds count as in step: 5 becomes 0, while 6 is kept as the offset.
    if (qAbs(int(settings().rtc_offset)) < 6) {
        settings().rtc_offset = 0;
        return;
    }
    if (locked) {
        c.description += QStringLiteral(", RTC_offset = %1, time sync locked").arg(settings().rtc_offset);
        settings().rtc_offset = 0;
    } else {
        c.description += QStringLiteral(", RTC_offset = %1").arg(settings().rtc_offset);
    }
}

void VantriProt::handleModeReport(ParseContext& c)
{
    bool changed = false;
    // A device switched OFF stays OFF whatever it reports. Byte 1 holds the mode in its low three
    // bits and the protocol version above them: 0x2A gives mode 2 and version 5.
    if (settings().dl_mode != vantri_mode_t::OFF)
        changed |= assignChanged(settings().dl_mode, static_cast<vantri_mode_t>(c.byte(1) & 7));
    if (dev->model().vantri_ver != 5 && (c.byte(1) >> 3) == 5)
        dev->set_vantri_ver(5);
    changed |= assignChanged(settings().ul_phy, static_cast<vantri_phy_channel_t>(c.byte(2)));
    changed |= assignChanged(settings().dl_phy, static_cast<vantri_phy_channel_t>(c.byte(3)));
    dev->set_freq_plan(c.be16(4));
    if (c.m().generation == 1)
        dev->update_freq_offset(c.ul);
    // The report counts in blocks of 256, and adding one gives the first value after the reported
    // block: 0x0012 becomes 0x13 * 256 = 0x1300, just past 0x12FF.
    dev->update_crypto_iter((quint32(c.be16(6)) + 1) * 256);

    const quint16 fp = dev->model().freq_plan;
    c.description += QStringLiteral(" - Mode: ") + toString(settings().dl_mode) + QStringLiteral(" Vantri v")
        + QString::number(dev->model().vantri_ver) + QStringLiteral(", PHY: ") + phyName(settings().ul_phy)
        + QStringLiteral(" & ") + phyName(settings().dl_phy)
        + QStringLiteral(" FPLAN:%1&%2 ").arg(fp >> 6).arg(fp & 0x3F) + QStringLiteral(" CIDL: ")
        + QString::number(dev->model().crypto_iter_dl >> 8, 16).toUpper() + QStringLiteral("xx");

    // The same frame twice in a row with the ACK bit means that the device did not get the answer
    // to the first one, so the last station is marked down. prev_sync must be replaced after this
    // test, or every report would look like a repeat.
    if (c.ack() && c.frame == prev_sync) {
        c.description += QStringLiteral(" - Repeat");
        const quint32 bs = dev->get_last_sent_dl_bs();
        if (bs != 0) {
            dev->reduceBSRating(bs, VantriDevicePort::DL_LOST);
            dev->mark_dl_success(false);
            c.description += QStringLiteral(", reduce BS%1 rating").arg(bs);
        }
    }
    prev_sync = c.frame;

    // Only the mode and the two phys count as a change; a new version or frequency plan does not.
    // A report that changes none of them clears the receive history instead.
    if (changed) {
        if (settings().dl_mode == vantri_mode_t::CRX)
            Vantri_Force_process();
    } else {
        Vantri_Clear_RX_Buffer(-1);
    }
    dev->setmaxDLpower();
}

void VantriProt::handleSettingsReport(ParseContext& c)
{
    const quint8 sub = c.byte(1) & 0x3F;
    const vantri_dev_model& dm = dev->model();

    // Mode and phys, as the sub-commands 0x00 and 0x13 report them.
    auto takeModeAndPhys = [&](quint8 mode, quint8 ulPhy, quint8 dlPhy) {
        bool changed = false;
        // An 0xFF argument leaves its field alone, so a caller can pass just the bytes it has at
        // hand.
        if (settings().dl_mode != vantri_mode_t::OFF && mode != kUnchanged)
            changed |= assignChanged(settings().dl_mode, static_cast<vantri_mode_t>(mode));
        if (ulPhy != kUnchanged)
            changed |= assignChanged(settings().ul_phy, static_cast<vantri_phy_channel_t>(ulPhy));
        if (dlPhy != kUnchanged)
            changed |= assignChanged(settings().dl_phy, static_cast<vantri_phy_channel_t>(dlPhy));
        return changed;
    };
    auto modeText = [&]() {
        return QStringLiteral(" - Mode: ") + toString(settings().dl_mode) + QStringLiteral(", PHY: ")
            + phyName(settings().ul_phy) + QStringLiteral(" & ") + phyName(settings().dl_phy);
    };
    auto phyList = [&](QList<vantri_phy_channel_t>& list, const QString& title) {
        list.clear();
        QString t = title;
        // The list holds at most six phys, from bytes 2 to 7, and ends at the first 0xFF. If byte
        // 2 is 0xFF, the stored list is left empty.
        for (int i = 2; i <= 7 && c.byte(i) != kUnchanged; ++i) {
            const auto phy = static_cast<vantri_phy_channel_t>(c.byte(i));
            list.append(phy);
            t += phyName(phy) + QStringLiteral(" ");
        }
        c.description += t + QStringLiteral("]");
    };
    auto baseFreq = [&](void (VantriDevicePort::*set)(qint32), const QString& title) {
        const quint32 f = c.be32(2);
        // A frequency outside this range is still written to the description but not stored. The
        // upper bound also keeps the value within a signed 32-bit integer.
        if (f >= 300000001u && f <= 999999999u)
            (dev->*set)(static_cast<qint32>(f));
        c.description += title.arg(f);
    };

    switch (sub) {
    case 0x00: {
        // Mode and phys are taken in two calls because byte 3, between them, holds the messages
        // per ack. A change in any of the four values counts.
        bool changed = takeModeAndPhys(c.byte(2), 0xFF, 0xFF);
        if (c.byte(3) != kUnchanged)
            changed |= assignChanged(settings().ul_messages_per_ack, qint32(c.byte(3)));
        changed |= takeModeAndPhys(0xFF, c.byte(4), c.byte(5));
        const int power = c.byte(6) == kUnchanged ? 15 : c.byte(6);
        c.description += modeText() + QStringLiteral(" PWR: ") + QString::number(power) + QStringLiteral("dBm");
        if (changed && settings().dl_mode == vantri_mode_t::CRX)
            Vantri_Force_process();
        if (!changed) {
            Vantri_Clear_RX_Buffer(-1);
            c.description += QStringLiteral(" - unchanged, clear UL history");
        }
        dev->setmaxDLpower();
        break;
    }
    case 0x01: {
        if (dm.vantri_ver < 5)
            break;
        qint32 v = c.byte(3);
        // With 0xFF the handshake mode is worked out again from the stored downlink count. Any
        // other value sets both directions: 8 gives 8 messages per ack each way and
        // HANDSHAKE_SIMPLE, 0 gives HANDSHAKE_NONE.
        if (c.byte(3) == kUnchanged)
            v = settings().dl_messages_per_ack;
        else
            settings().ul_messages_per_ack = settings().dl_messages_per_ack = v;
        settings().handshake_mode = v != 0 ? vantri_prot_model::HANDSHAKE_SIMPLE : vantri_prot_model::HANDSHAKE_NONE;
        c.description += QStringLiteral(" - HANDSHAKE mode: %1, MACK mode: MACK_%2")
                             .arg(v != 0 ? QStringLiteral("HANDSHAKE_SIMPLE") : QStringLiteral("HANDSHAKE_NONE"))
                             .arg(settings().ul_messages_per_ack);
        break;
    }
    case 0x05: {
        if (c.byte(3) != kUnchanged)
            settings().tx_antenna = static_cast<vantri_rf_antenna_t>(c.byte(3));
        if (c.byte(4) != kUnchanged)
            settings().rx_antenna = static_cast<vantri_rf_antenna_t>(c.byte(4));
        const QString power = c.byte(2) == kUnchanged ? QStringLiteral("UNCHANGED")
                                                      : QString::number(int(static_cast<qint8>(c.byte(2))));
        c.description += QStringLiteral(" - PWR: %1 dBm, TX_Antenna: %2, RX_Antenna: %3")
                             .arg(power, antennaText(c.byte(3)), antennaText(c.byte(4)));
        break;
    }
    case 0x08: phyList(settings().ul_bitrates, QStringLiteral(" - UL bitrates: [ ")); break;
    case 0x09: phyList(settings().dl_bitrates, QStringLiteral(" - DL bitrates: [ ")); break;
    case 0x0A:
        c.description += QStringLiteral(" - VANTRI REV %1, SUBREV %2, COMPILE_VER %3, HW_ID %4, HW_VER %5, BAND_ID %6")
                             .arg(c.byte(2))
                             .arg(c.byte(3))
                             .arg(c.byte(4))
                             .arg(c.byte(5))
                             .arg(c.byte(6))
                             .arg(c.byte(7));
        if (dm.vantri_ver != 5 && c.byte(2) == 5)
            dev->set_vantri_ver(5);
        break;
    case 0x0D: baseFreq(&VantriDevicePort::set_ul_base_freq, QStringLiteral(" - UL_BASE_FREQ: %1 Hz")); break;
    case 0x0E: baseFreq(&VantriDevicePort::set_dl_base_freq, QStringLiteral(" - DL_BASE_FREQ: %1 Hz")); break;
    case 0x11: {
        const QString maker = ManufacturerIDToString(c.be16(2));
        const QString hw = ZelkorHWTypeIDToString(c.be16(4));
        const QString proto = ZelkorProtocolIDToString(c.be16(6));
        const QString unknown = QStringLiteral("UNKNOWN");
        // An id without a known name appears in the description but does not overwrite the name
        // stored earlier.
        if (maker != unknown)
            dev->set_manufacturer(maker);
        if (hw != unknown)
            dev->set_hw_type(hw);
        if (proto != unknown)
            dev->set_protocol(proto);
        c.description += QStringLiteral(" - MANUFACTURER: %1, HARDWARE_TYPE: %2, PROTOCOL: %3").arg(maker, hw, proto);
        break;
    }
    case 0x12:
        c.description += QStringLiteral(" - Last BS ID: %1, Server ID: %2").arg(c.be24(2)).arg(c.be24(5));
        break;
    case 0x13: {
        const bool changed = takeModeAndPhys(c.byte(2), c.byte(3), c.byte(4));
        dev->update_crypto_iter((quint32(c.be16(6)) + 1) * 256);
        // The plan in byte 5 goes only into the text here; handleModeReport is the one that stores
        // a plan.
        c.description += modeText() + QStringLiteral(" FPLAN: ") + QString::number(c.byte(5))
            + QStringLiteral(" CIDL: ") + QString::number(dev->model().crypto_iter_dl >> 8, 16).toUpper()
            + QStringLiteral("xx");
        if (changed && settings().dl_mode == vantri_mode_t::CRX)
            Vantri_Force_process();
        if (!changed)
            Vantri_Clear_RX_Buffer(-1);
        dev->setmaxDLpower();
        break;
    }
    default: break;
    }
}
