#pragma once
// The JSON form of one device's protocol-engine snapshot for the "prot" command: both packet
// windows slot by slot, the active packet, the counters and the packets still to send.
// Built on the engine's thread, because the snapshot's packets are the engine's live ones.
#include <QJsonObject>

#include "vantri_prot_state.h"

// {"ITER", "FLAGS", "payload", "state"} of one packet.
QJsonObject protPacketJson(const vantri_transport_packet_t& packet);

// {"vantri_RX_pktBuf", "vantri_TX_pktBuf", "vantri_active_pkt", "vantri_state",
//  "vantri_packets_to_send"}.
QJsonObject protStateJson(const vantri_prot_state& state);
