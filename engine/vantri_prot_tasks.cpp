// The downlink task timer: each run sends at most one packet of the transmit window, picks
// its state, station and phy, builds the radio-ready dltr and hands it to the device.
#include "clock.h"
#include "hex_id.h"
#include "vantri_prot.h"

using namespace vantri_header;

// Sends the packets of the transmit window one per run, driven by tasks_timer. Vantri_ProcessTasks
// takes the next queued packet, gives it its new state and fills a TaskRun, which applyRetryText,
// chooseStation and handOver then work on in that order. A packet that finds no station passes
// through handOver too, with station 0 and the reason as its comment. vantri_active_pkt, shared
// with the ack handler, is read without a null check, so it must always point to a packet, if only
// a blank one.
struct VantriProt::TaskRun {
    packet_ptr q;
    dltr d;
    QString comment;
    quint32 station = 0;
    vantri_phy_channel_t phy = DL_PSK_200;
    // Set by the first failPacket of the run, so that later checks replace the comment but do not
    // end the request again.
    bool failed = false;
};

namespace {

QString priorityName(quint32 priority)
{
    switch (priority) {
    case PRIO_LOWEST: return QStringLiteral("LOWEST");
    case PRIO_LOW: return QStringLiteral("LOW");
    case PRIO_MEDIUM: return QStringLiteral("MEDIUM");
    case PRIO_HIGH: return QStringLiteral("HIGH");
    case PRIO_HIGHEST: return QStringLiteral("HIGHEST");
    default: return QString();
    }
}

QString stationErrorText(quint32 err)
{
    // These numbers must stay in step with the BS_ERRORS values that get_best_bs_list_for_dl
    // reports through its argument.
    switch (err) {
    case 1: return QStringLiteral("\x1b[1;30m - TX failed: No BS online\x1b[0m");
    case 2: return QStringLiteral("\x1b[1;30m  - TX failed: No free BS, all transmitters busy\x1b[0m");
    case 3: return QStringLiteral("\x1b[1;30m  - TX failed: All stations don't have work transmitter\x1b[0m");
    case 4:
        return QStringLiteral("\x1b[1;30m  - TX failed: All stations received ULs too long ago compared to latest one\x1b[0m");
    case 5: return QStringLiteral("\x1b[1;30m  - TX failed: No stations supporting modem DL frequency\x1b[0m");
    default: return QStringLiteral("\x1b[1;30m  - TX failed: Undefined reason\x1b[0m");
    }
}

bool isAckPacket(const vantri_transport_packet_t& p)
{
    return p.is_sys() && p.type() == 0x00;
}

QString flagsText(quint8 header)
{
    // Gives three fixed places, so a header with ACK and MULTI but not SYS reads "-AM".
    return QString(is_sys(header) ? 'S' : '-') + (is_ack(header) ? 'A' : '-') + (is_multi(header) ? 'M' : '-');
}

} // namespace

// Runs the task soon but not inside the caller, which can finish its own changes first. Since
// start restarts the timer, several calls in a row lead to one run.
void VantriProt::Vantri_Force_process()
{
    tasks_timer.start(5);
}

void VantriProt::Vantri_ProcessTasks()
{
    tasks_timer.stop(); // a direct call behaves as the timer firing

    // Paused after an acknowledgement.
    if (wait_clear) {
        // While wait_clear is set, the task only looks again every 50 ms and takes nothing from
        // the queue.
        tasks_timer.start(50);
        return;
    }

    // 2, 3. The next packet and the mode gates.
    const packet_ptr q = Vantri_GetQueuedTXPkt();
    // Acknowledgements pass this gate even when the device is not online. For other packets
    // tasks_timer stays stopped, so the run must be started again from elsewhere.
    if (settings().dl_mode == vantri_mode_t::DRX && q && !isAckPacket(*q) && !DRX_dev_online())
        return; // the packet waits for the device's next uplink
    // The old state is kept because q may be the active packet itself, and q->state is overwritten
    // before this value is tested again.
    const vantri_packet_state_t activeState = vantri_active_pkt->state;
    if (activeState == PACKET_WAIT_ACK) {
        // The flag keeps repeated runs from restarting the timer, which would push the timeout
        // back each time.
        if (!rx_timer_armed) {
            rx_timer.start(static_cast<int>(VANTRI_PhyToDL_Delay(settings().dl_phy)
                                            + VANTRI_PhyToUL_ListenTime(settings().ul_phy)));
            rx_timer_armed = true;
        }
        if (!q || q == vantri_active_pkt) {
            tail();
            return;
        }
        // Only one packet with the ACK bit may be waiting at a time, so a second one is dropped. A
        // packet without that bit goes on below and is sent during the wait.
        if (q->has_ack()) {
            logLine(QStringLiteral("Odd behavior! ID =%1 pkt->state=%2 pkt->iter=%3 vantri_active_pkt->iter=%4 ")
                        .arg(hexId(dev->model().modem_id))
                        .arg(q->state)
                        .arg(q->iter())
                        .arg(vantri_active_pkt->iter()));
            Vantri_TxPacket_Free(q);
            finishRequest(q->request_id, dlapp_model::dl_fault); // a dropped request must still end
            return;
        }
    } else if (activeState == PACKET_WAIT_FOR_EXTRA_PACKETS) {
        if (!extra_timer_armed) {
            extra_timer.start(static_cast<int>(VANTRI_PhyToUL_ListenTime(settings().ul_phy)));
            extra_timer_armed = true;
        }
        tail();
        return;
    } else if (!q) {
        tail();
        return;
    }

    // New state of q.
    if (!q->ack_expected) {
        q->state = PACKET_SENT;
    } else if (q->has_ack()) {
        q->state = PACKET_WAIT_ACK;
        rx_timer.start(static_cast<int>(VANTRI_PhyToDL_Delay(settings().dl_phy)
                                        + VANTRI_PhyToUL_ListenTime(settings().ul_phy)));
        rx_timer_armed = true;
    } else {
        q->state = PACKET_SENT_NOACKED;
    }
    // A packet still waiting for its ack keeps its place, because handleDownlinkAck compares the
    // incoming iterator with vantri_active_pkt.
    if (activeState != PACKET_WAIT_ACK && activeState != PACKET_WAIT_FOR_EXTRA_PACKETS)
        vantri_active_pkt = q;
    if (!q->has_ack()) {
        if (!Vantri_GetQueuedTXPkt() && dev->queued_dlapps() == 0) {
            if (dev->model().vantri_ver > 3 && settings().dl_messages_per_ack != 0 && isAckPacket(*q)) {
                wait_clear = true;
                clear_timer.start(static_cast<int>(VANTRI_PhyToWaitClearTime()));
            }
        } else {
            // The bit has to be set before the dltr is filled, since m.f_multi is read from this
            // header.
            q->frame.header |= MULTI; // more downlink data follows: keep listening
        }
    }

    // The dltr.
    TaskRun run;
    run.q = q;
    ultr_model& m = run.d.get_mutable_model();
    m.iterator = q->iter();
    m.f_ack = q->has_ack();
    m.f_system = q->is_sys();
    m.f_multi = q->is_multi();
    run.phy = q->lowest_speed_try ? dev->lowest_dl_speed() : settings().dl_phy;
    run.d.phy = run.phy;
    m.phy = run.phy;
    run.d.placeholder = q->placeholder;
    run.d.frequency = q->frequency;
    QByteArray payload = q->frame.payload.left(q->payload_len);
    // Short payloads are filled up with zeros to 8 bytes, so 5 bytes get 3 more; longer ones are
    // left as they are.
    if (payload.size() < 8)
        payload.append(QByteArray(8 - payload.size(), '\0'));
    m.payload = payload;
    // The expiry time and the retry text must both be ready before chooseStation, which copies
    // them into the dltr and the comment.
    q->expires = QDateTime::fromMSecsSinceEpoch(tarvex::Clock::nowMs() + PACKET_LIFETIME_MS, Qt::UTC);
    run.d.priority = static_cast<qint32>(q->priority);
    if (q->retries != 0)
        applyRetryText(run);

    // Station and comment.
    chooseStation(run);

    // Hand over.
    handOver(run);
}

void VantriProt::applyRetryText(TaskRun& run)
{
    vantri_transport_packet_t& q = *run.q;
    if (q.lowest_speed_try) {
        q.description = QStringLiteral(" - Re : Lost ack. One more try on lowest speed. 0 retries left");
        return;
    }
    q.description = QStringLiteral(" - Re : Lost ack. %1 retries left").arg(int(Vantri_Get_Retry_Number()) - int(q.retries));
    qint32 shift = 0;
    // The retry count modulo 3 picks the shift: 5 and 8 send without one, 6 tries +500 Hz if the
    // packet's station is in bs_data, and 7 tries -500 Hz. If such a retry is acknowledged,
    // handleDownlinkAck keeps the shift for the station.
    if (q.retries >= 5 && run.phy == DL_DBPSK_3200_PROT_D) {
        // Late retries on the 3200 bit/s phy search around the frequency.
        switch (q.retries % 3) {
        case 1:
            shift = -500;
            q.description += QStringLiteral(", shift -500Hz");
            break;
        case 0:
            if (dev->model().bs_data.contains(q.station_id)) {
                shift = 500;
                q.description += QStringLiteral(", shift +500Hz");
            }
            break;
        default: break;
        }
    }
    dev->set_dl_freq_shift(shift);
}

// The packet cannot go out. A packet lost here fails the request it belongs to (when that
// request is still in process), whether or not it carried the ACK bit: otherwise the rest of
// a group would go out and the request could be reported delivered with a packet missing.
void VantriProt::failPacket(TaskRun& run, const QString& comment)
{
    run.comment = comment;
    run.station = 0;
    if (run.failed)
        return; // one failure per run: later checks never end another request
    run.failed = true;
    run.q->state = PACKET_LOST;
    run.q->lowest_speed_try = false;
    Vantri_Mark_Lost_All_Unacked();
    finishRequest(run.q->request_id, dlapp_model::dl_fault);
}

void VantriProt::chooseStation(TaskRun& run)
{
    vantri_transport_packet_t& q = *run.q;
    const QString power = QStringLiteral(", PWR %1dBm").arg(dev->model().dl_strength);
    if (q.too_late) {
        failPacket(run, QStringLiteral("\x1b[1;30m - TX failed: Too late to ack: BS%1\x1b[0m").arg(q.station_id));
        return;
    }
    // A packet already tied to a station skips the search and all load checks below.
    if (q.station_id != 0) {
        run.station = q.station_id;
        run.comment = q.description + power;
        run.d.time_outdate = q.expires;
        return;
    }

    VantriDevicePort::BS_ERRORS err = VantriDevicePort::BS_OK;
    QList<vantri_dev_model::bs_state> list = dev->get_best_bs_list_for_dl(&err);
    if (list.isEmpty()) {
        failPacket(run, stationErrorText(err));
        return;
    }
    run.comment = q.description + power + QStringLiteral(", %1").arg(priorityName(q.priority));
    run.d.time_outdate = q.expires;
    QString ids;
    bool allBusy = true;
    for (const auto& s : list) {
        ids += QString::number(s.bs_id) + QStringLiteral(",");
        if (dev->BSAverBusyness(s.bs_id) < 90)
            allBusy = false;
    }
    const quint16 dlRate = phy_bitrate(settings().dl_phy);
    // Candidates are tried from the end of the list. With low priority, a rate of 200 and ratings
    // under 100, a last station at 95 is passed over and the one before it at 70 is taken. If the
    // final candidate fails as well, the packet is lost.
    while (!list.isEmpty()) {
        const vantri_dev_model::bs_state candidate = list.last();
        const quint32 st = candidate.bs_id;
        if (dev->BSAverBusyness(st) <= 80 || q.priority >= PRIO_MEDIUM || dlRate > 200 || candidate.rating >= 100) {
            run.station = st;
            break;
        }
        if (list.size() == 1) {
            failPacket(run,
                       QStringLiteral("\x1b[1;30m  - TX skipped: The best stations(%1) is overloaded and rating is low\x1b[0m")
                           .arg(ids));
            break;
        }
        run.comment += QStringLiteral(" BS%1 overloaded").arg(st);
        list.removeLast();
    }
    if (run.phy == DL_PSK_200 && dev->model().vantri_ver > 4)
        failPacket(run, QStringLiteral("\x1b[1;30m  - TX skipped: dl phy still unknown\x1b[0m"));
    // Medium priority passes the loop above at any load, so this check stops it when every listed
    // station is at 90 or more. Higher priorities still go out.
    if (allBusy && q.priority == PRIO_MEDIUM && (dlRate <= 500 || settings().dl_phy > 33))
        failPacket(run,
                   QStringLiteral("\x1b[1;30m  - TX skipped: The best stations(%1) is overloaded(>90) and rating is medium\x1b[0m")
                       .arg(ids));
}

void VantriProt::handOver(TaskRun& run)
{
    const packet_ptr q = run.q;
    ultr_model& m = run.d.get_mutable_model();
    m.station_id = run.station;
    m.comment = run.comment;
    // The payload of the request named by secret_request is kept out of the log; 0 means that no
    // request is marked.
    if (trace_enabled)
        logLine(idPrefix() + QStringLiteral("\x1b[1;34m DL \x1b[0m") + flagsText(q->frame.header)
                + QStringLiteral(" - ") + QStringLiteral("%1").arg(q->iter(), 2) + QStringLiteral(" - ")
                + (secret_request != 0 && q->request_id == secret_request ? QStringLiteral("<key withheld>")
                                                  : QString::fromLatin1(m.payload.toHex().toUpper()))
                + QStringLiteral(" - ") + QStringLiteral("BS%1 -   ").arg(run.station, 4) + QStringLiteral(" - ")
                + QStringLiteral("%1").arg(ultr::vantri_str_from_phy(run.phy), 21) + run.comment);
    dev->send_dl(run.d);

    if (q->state == PACKET_SENT)
        Vantri_TxPacket_Free(q); // no acknowledgement will come
    // A packet that is not waited for gives way to a blank one, so the next run finds no wait and
    // the pointer is not null.
    const auto a = vantri_active_pkt->state;
    if (a != PACKET_WAIT_ACK && a != PACKET_WAIT_FOR_EXTRA_PACKETS)
        vantri_active_pkt = std::make_shared<vantri_transport_packet_t>();
    // lock() gives null once the marked packet is gone, which never equals q. The local pointer
    // keeps q readable here even after it was freed from the window.
    if (q == ends_on_handover.lock())
        finishRequest(q->request_id, q->state == PACKET_LOST ? dlapp_model::dl_fault : dlapp_model::dl_success);

    if (dev->model().vantri_ver > 3) {
        // Here the next run is always scheduled, and it reaches tail() itself if it finds the
        // queue empty.
        tasks_timer.start(settings().dl_messages_per_ack == 0 ? 1 : static_cast<int>(rearm_time()));
        return;
    }
    tail();
}

void VantriProt::tail()
{
    // New work is asked of the device only when the window has nothing left to send.
    if (Vantri_GetQueuedTXPkt())
        tasks_timer.start(30);
    else
        dev->send_next();
}
