#pragma once
// The eighteen values of a downlink message for a station, computed once for both encodings
// (the JSON object and the protocol-buffer Ack), so the two never disagree.
#include <QString>
#include <QtGlobal>

#include "dltr.h"

struct downlink_values {
    quint32 modem_id = 0;
    qint32 frequency = 0;        // Hz, truncated toward zero
    quint32 time_outdate = 0;    // low 32 bits of the Unix seconds
    qint32 signal_strength = 0;  // dBm, truncated toward zero
    QString payload;             // upper-case hex of the packet bytes, maybe with a TIME splice
    qint32 f_system = 0;
    qint32 f_ack = 0;
    qint32 f_multi = 0;
    QString phy;                 // name of the DL phy, "UNKNOWN" for a value without one
    qint32 type = 0;             // always 0
    quint32 iterator = 0;        // 5 bits
    quint32 vantri_ver = 0;
    quint32 priority = 0;
    QString placeholder;         // empty for revisions 0 and 1, else "[...]"
    qint32 crypto_iter = 0;
    qint32 crypto_mic = 0;
    qint32 crypto_flags = 0;
    qint32 preambula = 0;
};

downlink_values downlinkValues(const dltr& dl);
