// Acknowledgements, retries and time-outs: the evaluation of the device's acknowledgement
// mask, the retry limit, and what happens when no acknowledgement comes in time.
#include <QStringList>
#include <algorithm>

#include "logger.h"
#include "vantri_prot.h"

using namespace vantri_header;

quint8 VantriProt::Vantri_Get_Retry_Number() const
{
    quint8 r = settings().dl_num_of_retries & 0xF;
    const auto fast = [](vantri_phy_channel_t phy) { return phy >= 0 && phy <= 33 && phy_bitrate(phy) > 3199; };
    if (fast(settings().ul_phy) && fast(settings().dl_phy))
        r = static_cast<quint8>(r + (settings().dl_num_of_retries >> 4));
    return r;
}

QString VantriProt::Vantri_Resend_Pkt(packet_ptr act, quint32 mask, bool)
{
    const int n = qMin(act->ack_group & 0x3F, WINDOW);
    const quint8 it = act->iter();
    const quint32 covered = n >= WINDOW ? 0xFFFFFFFEu : ((1u << n) - 1) & ~1u;
    quint32 lost = n <= 1 ? 0 : (~(mask << 1)) & covered; // bit k: the packet k places back is missing
    const quint8 limit = Vantri_Get_Retry_Number();

    QStringList acked;
    QStringList resent;
    packet_ptr carrier;
    std::vector<packet_ptr> requeued;
    for (int k = 0; k < n; ++k) {
        const quint8 i = (it - k) & ITER;
        const quint32 b = 1u << k;
        const packet_ptr p = Vantri_GetSentTXPkt_By_Iter(i);
        if (!p)
            continue;
        if (!(lost & b)) {
            p->state = PACKET_DELIVERED;
            ++vantri_state.success_total;
            acked << QString::number(i);
        } else if (p->retries > limit) {
            p->state = PACKET_LOST;
            bool acknowledgedRequestLost = p->request_id == act->request_id;
            for (const auto& r : requeued) {
                r->state = PACKET_LOST; // nothing of a failed request goes out afterwards
                acknowledgedRequestLost |= r->request_id == act->request_id;
            }
            Vantri_Mark_Lost_All_Unacked();
            // The verdict belongs to the request the lost packet was cut from; the request
            // that asked for this acknowledgement fails only when one of its own packets is lost.
            const bool lostEnded = finishRequest(p->request_id, dlapp_model::dl_fault);
            const bool ackedEnded = finishRequest(
                act->request_id, acknowledgedRequestLost ? dlapp_model::dl_fault : dlapp_model::dl_success);
            if (!lostEnded && !ackedEnded)
                Vantri_Force_process(); // only earlier, ended requests were involved: the next may start
            return QStringLiteral("\x1b[1;30m Tx failed: out of retries\x1b[0m");
        } else {
            lost &= ~b;
            resent << QString::number(i);
            p->state = PACKET_QUEUED_AGAIN;
            ++vantri_state.fault_total;
            requeued.push_back(p);
            if (!carrier)
                carrier = p;
        }
    }
    if (acked.isEmpty())
        acked << QString::number(it);
    if (act->state == PACKET_WAIT_ACK) {
        // The answer itself acknowledges the packet that asked for it, also when the packet is a
        // system type the iterator search does not list.
        act->state = PACKET_DELIVERED;
        ++vantri_state.success_total;
    }
    const QString text = QStringLiteral("Acked [") + acked.join(QLatin1Char(',')) + QStringLiteral("], Resend [")
        + resent.join(QLatin1Char(',')) + QStringLiteral("]");

    if (!carrier) {
        // Packets still waiting for an acknowledgement were not covered by this one (their
        // iterators fell outside its group) and no later one will cover them: left waiting they
        // would keep the window in use for ever.
        Vantri_Mark_Lost_All_Unacked();
        if (lost == 0 && act->ack_group > 1 && !Vantri_GetQueuedTXPkt() && dev->queued_dlapps() == 0)
            Vantri_Send_Clear_Cmd(it);
        if (!finishRequest(act->request_id, dlapp_model::dl_success))
            Vantri_Force_process(); // the repetition of an ended request got through: the next may start
        return text;
    }
    // The newest missing packet carries the acknowledgement of the repetition.
    const quint8 d = (it - carrier->iter()) & ITER;
    carrier->frame.header |= ACK;
    carrier->ack_group = static_cast<quint8>((act->ack_group - d) | 0x80);
    carrier->ack_expected = 1;
    if (act->retries < limit)
        carrier->retries = static_cast<quint8>(act->retries + 1);
    // A repeated packet stays with the request it was cut from: a packet of an earlier
    // request (covered by this acknowledgement) must not book its verdict on this one. This
    // request ends now unless one of its own packets goes out again.
    const bool ownPacketRepeated = std::any_of(requeued.begin(), requeued.end(),
                                               [&](const packet_ptr& r) { return r->request_id == act->request_id; });
    if (!ownPacketRepeated)
        finishRequest(act->request_id, dlapp_model::dl_success);
    return text;
}

void VantriProt::Vantri_Receive_Timeout()
{
    rx_timer.stop(); // a direct call behaves as the timer firing
    rx_timer_armed = false;
    if (vantri_active_pkt->state != PACKET_WAIT_ACK)
        return;
    countMissedAcknowledgement(vantri_active_pkt);
    tasks_timer.start(5);
}

void VantriProt::countMissedAcknowledgement(const packet_ptr& act)
{
    ++vantri_state.fault_total;
    const quint32 bs = dev->get_last_sent_dl_bs();
    if (bs != 0) {
        dev->reduceBSRating(bs, VantriDevicePort::DL_LOST);
        dev->mark_dl_success(false);
    }
    act->retries = static_cast<quint8>(act->retries + 1);
    if (act->retries > Vantri_Get_Retry_Number()) {
        if (!act->lowest_speed_try && settings().dl_phy != dev->lowest_dl_speed()
            && settings().ul_phy == dev->lowest_ul_speed()) {
            act->lowest_speed_try = true;
            act->state = PACKET_QUEUED_AGAIN;
            dev->changeDLpower(+3);
        } else {
            act->lowest_speed_try = false;
            act->state = PACKET_LOST;
            Vantri_Mark_Lost_All_Unacked();
            logLine(idPrefix() + QStringLiteral("\x1b[1;30m Tx failed: out of retries\x1b[0m"));
            finishRequest(act->request_id, dlapp_model::dl_fault);
        }
    } else {
        act->state = PACKET_QUEUED_AGAIN;
        dev->changeDLpower(+3);
    }
}

void VantriProt::Vantri_Wait_Extra_Handler()
{
    extra_timer.stop();
    extra_timer_armed = false;
    if (vantri_active_pkt->state == PACKET_WAIT_FOR_EXTRA_PACKETS)
        vantri_active_pkt->state = static_cast<vantri_packet_state_t>(saved_state);
    if (Vantri_GetQueuedTXPkt())
        Vantri_Force_process();
}

void VantriProt::Vantri_Wait_Clear_Handler()
{
    clear_timer.stop();
    wait_clear = false;
}
