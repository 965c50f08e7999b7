#pragma once
// Working values of one uplink parse, shared by the parser, the system-packet handlers and
// the acknowledgement builder. Nothing here outlives the call.
#include <QString>

#include "vantri_prot.h"

struct VantriProt::ParseContext {
    ultr& ul;
    // Header built from the uplink's flags and iterator; payload copied from the uplink and
    // zero-padded to the 8 bytes that handlers and assembly read.
    vantri_pfy_packet_t frame;
    QString description;  // second half of the protocol-log line, also the uplink's comment
    QString text;         // what assembly returned: message hex, checksum error, or empty

    const ultr_model& m() const { return ul.get_model(); }
    quint8 byte(int i) const { return static_cast<quint8>(frame.payload.at(i)); }
    quint16 be16(int i) const { return static_cast<quint16>(byte(i) << 8 | byte(i + 1)); }
    quint32 be24(int i) const { return quint32(byte(i)) << 16 | quint32(byte(i + 1)) << 8 | byte(i + 2); }
    quint32 be32(int i) const { return quint32(be16(i)) << 16 | be16(i + 2); }
    quint8 iter() const { return vantri_header::iter(frame.header); }
    bool sys() const { return vantri_header::is_sys(frame.header); }
    bool ack() const { return vantri_header::is_ack(frame.header); }
    bool multi() const { return vantri_header::is_multi(frame.header); }
    quint8 type() const { return byte(0); }
};
