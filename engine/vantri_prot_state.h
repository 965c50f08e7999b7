#pragma once
// A read-only snapshot of one device's protocol engine for the API ("prot" command): the
// engine's settings, both packet windows, the active packet, the counters and how much of
// the transmit window is in use. The packets are shared with the live engine, not copied.
#include <QMetaType>
#include <vector>

#include "vantri_prot_model.h"
#include "vantri_prot_packet.h"

struct vantri_prot_state : vantri_prot_model {
    std::vector<vantri_packet_ptr> vantri_RX_pktBuf;
    std::vector<vantri_packet_ptr> vantri_TX_pktBuf;
    vantri_packet_ptr vantri_active_pkt;
    vantri_counters_t vantri_state;
    quint32 vantri_packets_to_send = 0;
};

Q_DECLARE_METATYPE(vantri_prot_state)

// Registers "vantri_prot_state" with the meta-type system; may be called any number of times.
void register_vantri_prot_state_meta_type();
