// Uplink parsing: the entry of every unique uplink into the device's protocol engine, the
// receive window store with its repeat test, and the acknowledgement the engine answers with.
#include "clock.h"
#include "logger.h"
#include "vantri_prot.h"
#include "vantri_prot_uplink_context.h"

using namespace vantri_header;

namespace {

constexpr int kFramePayload = 8;

QString flagsText(quint8 header)
{
    return QString(is_sys(header) ? 'S' : '-') + (is_ack(header) ? 'A' : '-') + (is_multi(header) ? 'M' : '-');
}

} // namespace

void VantriProt::Vantri_ParseReceivedPacket(ultr& ul)
{
    const ultr_model& m = ul.get_model();

    // Counters and the last time the device was heard.
    ++vantri_state.DL_total;
    if (m.time_detected.isValid() && last_rx_time < m.time_detected)
        last_rx_time = m.time_detected;

    // The frame; handlers read bytes 0-7, so short payloads are zero-padded here.
    ParseContext c{ul, {}, {}, {}};
    c.frame.header = static_cast<quint8>((m.f_system ? SYS : 0) | (m.f_ack ? ACK : 0)
                                         | (m.f_multi ? MULTI : 0) | (m.iterator & ITER));
    c.frame.payload = m.payload;
    if (c.frame.payload.size() < kFramePayload)
        c.frame.payload.append(QByteArray(kFramePayload - c.frame.payload.size(), '\0'));

    // The first half of the protocol-log line.
    QString prefix;
    if (trace_enabled) {
        prefix = idPrefix() + QStringLiteral("\x1b[1;31m UL \x1b[0m") + flagsText(c.frame.header)
            + QStringLiteral(" - ") + QStringLiteral("%1").arg(c.iter(), 2)
            + QStringLiteral(" - ") + QString::fromLatin1(m.payload.toHex().toUpper())
            + QStringLiteral(" - ")
            + QStringLiteral("BS%1 - %2").arg(dev->get_prev_ul_bs(), 4).arg(dev->get_prev_ul_snr(), 2)
            + QStringLiteral(" - ") + QStringLiteral("%1").arg(ultr::vantri_str_from_phy(m.phy), 21);
    }

    // The downlink awaiting its acknowledgement, if any (storing the uplink sets it aside).
    const packet_ptr awaited = vantri_active_pkt->state == PACKET_WAIT_ACK ? vantri_active_pkt : nullptr;

    // Any uplink ends the waits.
    extra_timer.stop();
    extra_timer_armed = false;
    clear_timer.stop();
    wait_clear = false;
    if (vantri_active_pkt->state == PACKET_WAIT_FOR_EXTRA_PACKETS)
        vantri_active_pkt->state = static_cast<vantri_packet_state_t>(saved_state);

    // Dispatch, then store application data and group starts.
    bool store = false;
    if (!c.sys() || c.type() >= 0x80)
        store = true;
    else if (c.type() <= 0x0A)
        store = handleSystemPacket(c);
    if (store)
        storeUplink(c);
    // Part of an uplink group set the awaited downlink aside: it goes out again, so the miss
    // counts towards its retries as a complete uplink's does below.
    if (awaited && c.multi() && awaited->state == PACKET_WAIT_ACK && vantri_active_pkt != awaited) {
        rx_timer.stop();
        rx_timer_armed = false;
        countMissedAcknowledgement(awaited);
    }

    // Assembly.
    c.text = Vantri_ProcessRxPackets(ul);
    if (!c.text.isEmpty())
        dev->schedule_increase_all_bs_ratings();

    // Acknowledgement.
    if (c.ack() && Vantri_Calc_Queued_Sys_Packets_With_Type(0) == 0 && settings().dl_mode != vantri_mode_t::OFF)
        acknowledgeUplink(c);

    // Wait for the rest of a group.
    if (c.multi() && !c.ack() && settings().dl_messages_per_ack != 0) {
        saved_state = vantri_active_pkt->state;
        vantri_active_pkt->state = PACKET_WAIT_FOR_EXTRA_PACKETS;
        extra_timer.start(static_cast<int>(VANTRI_PhyToUL_ListenTime(settings().ul_phy)));
        extra_timer_armed = true;
    } else if (vantri_active_pkt->state == PACKET_WAIT_FOR_EXTRA_PACKETS) {
        vantri_active_pkt->state = static_cast<vantri_packet_state_t>(saved_state);
    }

    // A complete uplink instead of the awaited acknowledgement is a missed acknowledgement.
    if (rx_timer.isActive() && !c.multi()) {
        rx_timer.stop();
        // Storing the uplink replaced the active packet by a blank one; the awaited packet is
        // still the one that missed its answer, and the miss must count towards its retries.
        if (awaited && awaited->state == PACKET_WAIT_ACK && vantri_active_pkt->state == PACKET_FREE)
            vantri_active_pkt = awaited;
        Vantri_Receive_Timeout();
    }

    // The protocol-log line.
    if (trace_enabled) {
        if (c.text.isEmpty())
            logLine(prefix + c.description);
        else
            logLine(prefix + QStringLiteral(" - \x1b[1;33m") + c.text + QStringLiteral("\x1b[0m"));
        ul.get_mutable_model().comment = c.description;
    }

    // Keep the downlink side moving.
    if (Vantri_GetQueuedTXPkt())
        Vantri_Force_process();
    else if (settings().dl_mode == vantri_mode_t::DRX && !c.multi())
        dev->send_next();
}

void VantriProt::storeUplink(ParseContext& c)
{
    if (Vantri_Check_RX_Packet_Duplicate(c.frame, 0)) {
        c.description = QStringLiteral(" - Repeat");
        dev->changeDLpower(+3);
        const quint32 bs = dev->get_last_sent_dl_bs();
        if (bs != 0 && c.ack()) {
            dev->reduceBSRating(bs, VantriDevicePort::DL_LOST);
            dev->mark_dl_success(false);
            c.description += QStringLiteral(", reduce BS%1 rating").arg(bs);
        }
        return;
    }
    auto pkt = Vantri_AllocateRxPkt(c.frame.header, kFramePayload);
    pkt->frame.header = c.frame.header;
    pkt->frame.payload = c.frame.payload;
    pkt->state = PACKET_RECEIVED;
}

bool VantriProt::isRecent(const ultr& ul) const
{
    const QDateTime& t = ul.get_model().time_detected;
    return t.isValid() && tarvex::Clock::nowMs() - t.toMSecsSinceEpoch() < RECENT_MS;
}

void VantriProt::acknowledgeUplink(ParseContext& c)
{
    if (c.text.isEmpty())
        dev->schedule_increase_all_bs_ratings();
    auto pkt = Vantri_AllocateTxPkt(kFramePayload, 0, 0);
    if (!pkt)
        return; // a full window suppresses the acknowledgement

    const quint32 bs = dev->get_best_bs_for_dl(nullptr);
    QByteArray& p = pkt->frame.payload;
    const bool systemRequest = c.sys() && c.type() < 0x80 && c.type() != 0x02;
    bool maskForm = false;
    quint32 mask = 0;
    QString extra;
    if (systemRequest && dev->model().vantri_ver < 5) {
        // type 0x00 with an empty mask
    } else if (systemRequest) {
        p[0] = char(0x03);
        if (bs == 0) {
            p[1] = char(0x10);
            p[2] = char(0x08);
            extra = QStringLiteral(" FPLAN:NOCHANGE BS_ID %1").arg(0);
        } else {
            const quint16 fp = dev->get_preferred_freq_plan(bs);
            p[1] = char(fp >> 8);
            p[2] = char(fp & 0xFF);
            if (fp != 0x1008) {
                const quint32 inst = dev->get_instance_id();
                p[3] = char((inst >> 8) & 0xFF);
                p[4] = char(inst & 0xFF);
                const QString ulPlan = (fp & 0xFFC0) == 0x1000 ? QStringLiteral("NOCHANGE") : QString::number(fp >> 6);
                const QString dlPlan = (fp & 0x3F) == 8 ? QStringLiteral("NOCHANGE") : QString::number(fp & 0x3F);
                extra = QStringLiteral(" FPLAN:%2&%3 SERVER_ID %1").arg(QString::number(inst), ulPlan, dlPlan);
            } else {
                p[3] = char((bs >> 8) & 0xFF);
                p[4] = char(bs & 0xFF);
                extra = QStringLiteral(" FPLAN:NOCHANGE BS_ID %1").arg(bs);
            }
        }
    } else {
        maskForm = true;
        mask = Vantri_Get_RX_ACK_Mask();
        p[0] = 0x00;
        p[1] = char(mask >> 24);
        p[2] = char(mask >> 16);
        p[3] = char(mask >> 8);
        p[4] = char(mask);
    }

    const qint32 snr = dev->get_prev_ul_snr();
    const qint16 rtc = settings().rtc_offset;
    bool ulFaster = false;
    bool dlFaster = false;
    if (bs != 0)
        dev->is_device_phy_supported(bs, &ulFaster, &dlFaster);
    p[5] = char(snr & 0xFF);
    p[6] = char(rtc & 0xFF);
    p[7] = char(((rtc >> 8) & 0x3F) | (ulFaster ? 0x80 : 0) | (dlFaster ? 0x40 : 0));
    pkt->frame.header = static_cast<quint8>(SYS | c.iter());

    QString d = QStringLiteral(" - Acked [") + QString::number(c.iter());
    if (maskForm)
        for (int k = 0; k <= 30; ++k)
            if (mask & (1u << k))
                d += QStringLiteral(", ") + QString::number((c.iter() - 1 - k) & ITER);
    d += QStringLiteral("], SNR %1").arg(snr);
    if (rtc != 0) {
        d += QStringLiteral(", Adjust DT on %1 sec").arg(rtc);
        settings().rtc_offset = 0;
    }
    pkt->description = d + extra;

    const QDateTime& td = c.m().time_detected;
    if (td.isValid() && tarvex::Clock::nowMs() - td.toMSecsSinceEpoch() > TOO_LATE_TO_ACK_MS) {
        pkt->too_late = true;
        pkt->station_id = c.m().station_id;
    }
    if (c.sys() && c.type() == 0x06)
        pkt->priority = PRIO_HIGH;
    pkt->state = PACKET_NEED_TO_SEND_RIGHT_NOW;
    Vantri_Force_process();
}
