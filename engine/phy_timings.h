#pragma once
// Per-phy timings of the device protocol engine, in milliseconds: how long after a downlink
// the device can answer, how long to listen for its uplinks, how long to pause after an
// acknowledgement and how long to wait between two downlink packets. Pure functions.
#include <QtGlobal>

#include "phy.h"

namespace phy_timings {

// Two table sets: "normal" for devices with 0-5 base retries, "short" for 6-15.
enum class TableSet { Normal, Short };

// The table set chosen by the low four bits of a device's dl_num_of_retries.
TableSet table_set_for_retries(qint32 dl_num_of_retries);

// Delay until the device can answer a downlink on `dl_phy`. Values that are no downlink phy
// get the slowest entry of the table.
quint32 dl_delay(vantri_phy_channel_t dl_phy, TableSet set);

// How long to listen for the device's uplinks on `ul_phy`. Values above 33 get the slowest entry.
quint32 ul_listen_time(vantri_phy_channel_t ul_phy, TableSet set);

// Pause after an acknowledgement: delay + listen time, at most 13000 ms.
quint32 wait_clear_time(vantri_phy_channel_t dl_phy, vantri_phy_channel_t ul_phy, TableSet set);

// Pause of the task timer between two packets to a revision 4+ device with handshake,
// by the bit rate of the downlink phy (one table for both sets).
quint32 rearm_time(vantri_phy_channel_t dl_phy);

} // namespace phy_timings
