#pragma once
// A test base station: builds station messages the way a station and a revision-4 device
// would, with the cipher and checksum written here from the published algorithms (XTEA with
// 64 cycles, CRC-8/MAXIM), independent of the server's own code.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <array>
#include <cstdint>

namespace stationsim {

// CRC-8/MAXIM: reflected polynomial 0x31, initial value 0, no final XOR.
uint8_t crc8maxim(const QByteArray& data);
// XTEA encryption with 64 cycles of one 8-byte block, words least significant byte first.
void xteaEncrypt64(uint8_t block[8], const uint8_t key16[16]);

using Key = std::array<uint8_t, 32>;

// What a revision-4 device sends for `plain` (8 bytes): enciphered with key half 1, then
// half 2 (the server deciphers half 2 first); without a key the bytes travel plain.
QByteArray rev4Cipher(const QByteArray& plain, const Key* key);

// Header byte: bit 7 system, bit 6 acknowledgement request, bit 5 multi, bits 0-4 iterator.
int headerFlags(bool system, bool ack, bool multi, int iterator);

// A raw-form JSON uplink of generation D ("msg_vantri_d") heard now.
QByteArray jsonUplinkD(quint32 modemId, quint32 stationId, int flags, const QByteArray& payload, uint8_t crc,
                       double timeDetected);
// The same packet as a protocol-buffer ComplexMessage.
QByteArray binaryUplinkD(quint32 modemId, quint32 stationId, int flags, const QByteArray& payload, uint8_t crc,
                         double timeDetected);
// A full-layout station heartbeat published now: transmitter on, the usual bands.
QByteArray jsonHeartbeat(quint32 stationId, qint64 timePublished);

double nowSeconds();

} // namespace stationsim
