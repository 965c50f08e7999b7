#pragma once
// A device's radio-protocol settings, held inside vantri_dev_model; the protocol engine works
// on them there (one copy). The device key is deliberately not part of it: assigning
// settings over a device never touches its key.
#include <QList>
#include <QtGlobal>

#include "phy.h"

struct vantri_prot_model {
    static constexpr qint32 HANDSHAKE_NONE = 0;
    static constexpr qint32 HANDSHAKE_SIMPLE = 1;

    vantri_mode_t dl_mode = vantri_mode_t::NRX;
    vantri_phy_channel_t ul_phy = UL_DBPSK_50_PROT_D;
    vantri_phy_channel_t dl_phy = DL_PSK_200;
    qint32 handshake_mode = HANDSHAKE_SIMPLE;
    qint32 ul_messages_per_ack = 1;
    qint32 dl_messages_per_ack = 1;
    qint32 dl_payload_len = 8;        // payload bytes per downlink transport packet
    qint32 ul_payload_len = 8;        // payload bytes per uplink transport packet
    qint32 dl_num_of_retries = 3;
    vantri_rf_antenna_t tx_antenna = vantri_rf_antenna_t::PCB;
    vantri_rf_antenna_t rx_antenna = vantri_rf_antenna_t::PCB;
    QList<vantri_phy_channel_t> ul_bitrates = defaultUlBitrates();
    QList<vantri_phy_channel_t> dl_bitrates = defaultDlBitrates();
    qint16 rtc_offset = 0;            // device clock offset, seconds

    // The default lists, shared by every model that keeps them (a copy allocates nothing
    // until it is changed): hundreds of thousands of devices are built at start-up.
    static const QList<vantri_phy_channel_t>& defaultUlBitrates()
    {
        static const QList<vantri_phy_channel_t> rates{UL_DBPSK_50_PROT_D, UL_DBPSK_400_PROT_D};
        return rates;
    }
    static const QList<vantri_phy_channel_t>& defaultDlBitrates()
    {
        static const QList<vantri_phy_channel_t> rates{DL_PSK_200, DL_PSK_500, DL_PSK_5000, DL_PSK_FASTDL};
        return rates;
    }
};
