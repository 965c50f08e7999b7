#pragma once
// VantriProt: the radio-protocol engine of one device, the transport layer of the Vantri
// protocol as the server runs it for that device. It keeps a 32-slot receive window (slot =
// uplink iterator) and a 32-slot transmit ring (driven by tx_head), parses every unique
// uplink (acknowledgements, system packets, message assembly), cuts application downlinks
// into packets and sends them one by one from its task timer, with acknowledgements, retries
// and time-outs. It reaches its device only through VantriDevicePort, and runs on the
// device's protocol settings where the device model holds them (it keeps no copy).
//
// Invariants: at most one application request is in process at a time (open_request) and it
// ends exactly once; every window operation is a bounded scan of 32 slots; the four timers
// are single-shot and their slots may be called directly (tests do, with tarvex::Clock).
#include <QDateTime>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "dlapp_model.h"
#include "phy_timings.h"
#include "ultr.h"
#include "vantri_device_port.h"
#include "vantri_prot_model.h"
#include "vantri_prot_packet.h"
#include "vantri_prot_state.h"
#include "vantri_prot_timer.h"
#include "vantri_prot_window.h"

class VantriProt : public QObject {
    Q_OBJECT
public:
    using vantri_pfy_packet_t = ::vantri_pfy_packet_t;
    using vantri_transport_packet_t = ::vantri_transport_packet_t;
    using packet_ptr = vantri_packet_ptr;

    static constexpr int WINDOW = 32;
    static constexpr qint64 PACKET_LIFETIME_MS = 70000;  // a station must not send later
    static constexpr qint64 TOO_LATE_TO_ACK_MS = 69999;
    static constexpr qint64 DRX_ONLINE_MS = 20001;
    static constexpr qint64 RECENT_MS = 100000;

    explicit VantriProt(VantriDevicePort* dev, QObject* parent = nullptr);
    VantriProt(const VantriProt&) = delete;
    VantriProt& operator=(const VantriProt&) = delete;

    // The device's protocol settings this engine runs on (held by the device model).
    const vantri_prot_model* model() const { return &settings(); }
    vantri_prot_model* mutable_model() { return &settings(); }

    // No downlink pending: the next application request may start.
    bool dl_free();
    // A DRX device listens for a while after each of its uplinks.
    bool DRX_dev_online() const;
    static QString statetoString(vantri_packet_state_t state);
    // A diagnostic snapshot: it reads the windows and changes nothing, so taking one never
    // makes a waiting packet go out again.
    void get_state(vantri_prot_state& state) const;

    // Window operations.
    packet_ptr Vantri_AllocateTxPkt(quint8 len, quint32 station_id, quint32 frequency);
    packet_ptr Vantri_AllocateRxPkt(quint8 header, quint8 len);
    void Vantri_TxPacket_Free(const packet_ptr& pkt);
    void Vantri_RxPacket_Free(const packet_ptr& pkt);
    void Vantri_Clear_TX_Buffer();
    void Vantri_Clear_RX_Buffer(int iter);
    void Vantri_Clear_All_Processed_RX_Packets();
    void Vantri_Mark_Lost_All_Unacked();
    vantri_packet_state_t Vantri_Current_Pkt_state() const;
    quint8 Vantri_Get_TX_Iter() const;
    quint8 Vantri_Calc_Packets_With_State(quint8 state) const;
    quint8 Vantri_Calc_Queued_Sys_Packets_With_Type(quint8 type) const;
    packet_ptr Vantri_GetQueuedTXPkt();
    packet_ptr Vantri_GetSentTXPkt_By_Iter(quint8 iter) const;
    // Slots in use from the oldest pending transmit packet to the newest. The first pending
    // packet, when it waits for an acknowledgement that is no longer awaited, is queued again.
    quint8 Vantri_Packets_To_Send();
    // The same count without that change.
    quint8 countPacketsToSend() const;
    quint32 Vantri_Get_RX_ACK_Mask() const;
    bool Vantri_Check_RX_Packet_Duplicate(const vantri_pfy_packet_t& frame, quint8 len) const;
    void debugAllPackets() const;

    // Uplink message assembly.
    packet_ptr Vantri_Get_QueuedRXPkt(quint8* count, quint16* length);
    QString Vantri_ProcessRxPackets(ultr& ul);

    // Downlink side.
    void Vantri_Send_Clear_Cmd(quint8 iter);
    void Vantri_Force_process();
    quint8 Vantri_Get_Retry_Number() const;
    QString Vantri_Resend_Pkt(packet_ptr act, quint32 mask, bool multi);

    // Phy timings with this device's table set.
    quint32 VANTRI_PhyToDL_Delay(vantri_phy_channel_t phy) const;
    quint32 VANTRI_PhyToUL_ListenTime(vantri_phy_channel_t phy) const;
    quint32 VANTRI_PhyToWaitClearTime() const;
    quint32 rearm_time() const;

    // Read-only views for the device engine, the API and tests.
    const VantriProtWindow& rx_window() const { return vantri_RX_pktBuf; }
    const VantriProtWindow& tx_window() const { return vantri_TX_pktBuf; }
    const packet_ptr& active_packet() const { return vantri_active_pkt; }
    const vantri_counters_t& counters() const { return vantri_state; }
    quint8 txHead() const { return tx_head; }
    QDateTime lastRxTime() const { return last_rx_time; }
    bool waitClear() const { return wait_clear; }
    bool groupOpen() const { return group_open; }
    quint8 unackedCount() const { return unacked_count; }
    bool requestInProcess() const { return open_request != 0; }
    // Whether the request last handed to Vantri_Send asks for an acknowledgement as the engine
    // sends it (a revision-5 device without handshake is never asked).
    bool requestAsksAck() const { return request_asks_ack; }
    const VantriProtTimer& tasksTimer() const { return tasks_timer; }
    const VantriProtTimer& rxTimer() const { return rx_timer; }
    const VantriProtTimer& extraTimer() const { return extra_timer; }
    const VantriProtTimer& clearTimer() const { return clear_timer; }
    bool traceEnabled() const { return trace_enabled; }

public slots:
    void Vantri_Send(dlapp_model& dl);
    void Vantri_ParseReceivedPacket(ultr& ul);

    // Timer slots. Each behaves as its timer firing; they are public so that a test can
    // advance tarvex::Clock and fire them without waiting.
    void Vantri_ProcessTasks();
    void Vantri_Receive_Timeout();
    void Vantri_Wait_Extra_Handler();
    void Vantri_Wait_Clear_Handler();

protected:
    // The four engine timers fire here: each runs its handler as its slot would.
    void timerEvent(QTimerEvent* e) override;

private:
    // Uplink side (vantri_prot_uplink.cpp, vantri_prot_system.cpp).
    struct ParseContext;
    void storeUplink(ParseContext& c);
    void acknowledgeUplink(ParseContext& c);
    bool handleSystemPacket(ParseContext& c);
    void handleDownlinkAck(ParseContext& c);
    void handleModemInfo(ParseContext& c);
    void handleGroupStartCrc(ParseContext& c);
    void handleHistoryCleared(ParseContext& c);
    void handleGroupStart(ParseContext& c);
    void handleSettingsReport(ParseContext& c);
    void handleClockReport(ParseContext& c);
    void handleModeReport(ParseContext& c);
    bool isRecent(const ultr& ul) const;
    void creditDelivered();
    QString modeAndPhyText() const;

    // Downlink side (vantri_prot_downlink.cpp, vantri_prot_tasks.cpp, vantri_prot_acks.cpp).
    bool refuseRequest(const char* reason);
    bool cutRequest(const dlapp_model& dl, int n, bool ack, std::vector<packet_ptr>& out);
    void requestAcknowledgement(std::vector<packet_ptr>& pkts, bool system, bool single);
    // Ends the request with that id when it is the one in process (true), else changes nothing.
    bool finishRequest(quint32 request_id, dlapp_model::DLAppStatus status);
    void dropQueuedOfRequest(quint32 request_id);
    struct TaskRun;
    void failPacket(TaskRun& run, const QString& comment);
    void chooseStation(TaskRun& run);
    void applyRetryText(TaskRun& run);
    void handOver(TaskRun& run);
    void tail();
    // The awaited acknowledgement of `act` did not come: a retry, or the packet is given up.
    void countMissedAcknowledgement(const packet_ptr& act);
    // Offset from tx_head of the oldest packet still to send (or holding the window), -1 when none.
    int firstPendingTxOffset() const;
    void logLine(const QString& text) const;
    QString idPrefix() const;
    vantri_prot_model& settings() { return dev->protocolSettings(); }
    const vantri_prot_model& settings() const { return dev->model().prot_model; }

    VantriDevicePort* dev;
    VantriProtWindow vantri_RX_pktBuf;
    VantriProtWindow vantri_TX_pktBuf;
    QDateTime last_rx_time;
    quint8 tx_head = 0;
    packet_ptr vantri_active_pkt;
    vantri_counters_t vantri_state;
    quint32 saved_state = 0;
    bool rx_timer_armed = false;
    bool extra_timer_armed = false;
    bool wait_clear = false;
    VantriProtTimer tasks_timer;
    VantriProtTimer rx_timer;
    VantriProtTimer extra_timer;
    VantriProtTimer clear_timer;
    bool trace_enabled = false;
    quint8 unacked_count = 0;
    bool group_open = false;
    bool request_asks_ack = false;
    // The last mode report of this device, to recognise its repeats.
    vantri_pfy_packet_t prev_sync;
    // Application requests: the one in process (0: none) and the numbering.
    quint32 open_request = 0;
    quint32 last_request = 0;
    // The current request carries another device's key (KEY placeholder): its application
    // bytes stay out of the protocol log.
    quint32 secret_request = 0;
    // The single packet of the request in process that is not acknowledged by itself (a
    // later acknowledgement covers it): the request ends when this packet has gone out.
    std::weak_ptr<vantri_transport_packet_t> ends_on_handover;
};
