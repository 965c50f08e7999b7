#pragma once
// One radio packet as a station heard it, one assembled application message, or one
// downlink packet as stored. A plain value: every number 0, every flag false, texts and
// payload empty and time stamps invalid until set.
#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include "entry_type.h"
#include "phy.h"

struct ultr_model {
    bool f_system = false;        // header flag: system packet
    bool f_ack = false;           // header flag: acknowledgement requested or carried
    bool f_multi = false;         // header flag: part of a multi-packet message
    quint32 generation = 0;       // protocol generation: 0 C (legacy), 1 D, 2 E
    qint32 sequence = 0;          // creation number (see ultr)
    quint32 modem_id = 0;
    quint32 iterator = 0;         // packet iterator, 5 bits on the air
    quint32 crypto_flags = 0;     // header byte of a generation-E packet
    quint32 crypto_iter = 0;      // crypto iterator carried by the packet
    quint32 crypto_mic = 0;       // integrity code carried by the packet (24 bits)
    quint32 preambula = 0;        // downlink preamble word (downlinks only)
    QByteArray payload;
    quint32 crc_external = 0;     // checksum as the station reported it
    quint32 crc_internal = 0;     // checksum in the packet; downlinks: low 16 bits CRC-16 of the payload
    quint32 station_id = 0;
    float snr = 0.0f;             // dB
    float rssi = 0.0f;            // dBm
    qint32 freq = 0;              // frequency or channel as the station reports it
    QDateTime time_detected;      // at the station, millisecond resolution
    QDateTime time_saved;         // when the server took the record in (or stored it)
    vantri_phy_channel_t phy = DL_PSK_200;
    QDateTime time_received;      // when the engine last took the record in; drives expiry
    QString comment;
    EntryType type = static_cast<EntryType>(0);
    bool binary_mark = false;     // decoded from the protocol-buffer form
    qint32 bs_tz = 0;             // time-zone offset (s) of the hearing station; 0 when unknown
};

Q_DECLARE_METATYPE(ultr_model)
