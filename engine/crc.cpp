/*
 * Computes the radio checksums low bit first: CRC-8 through a 256-entry table built at compile
 * time, CRC-16 bit by bit without a table.
 */
#include "crc.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> makeCrc8Table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        // Each entry takes eight right shifts; byte 1 becomes 0x8C, 0x46, 0x23 and so on, and ends
        // as 0x5E.
        uint8_t crc = uint8_t(b);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
        t[b] = crc;
    }
    return t;
}

constexpr std::array<uint8_t, 256> kCrc8Table = makeCrc8Table();

} // namespace

uint8_t CRC8byte(uint8_t x)
{
    return kCrc8Table[x];
}

uint8_t CRC8(const uint8_t* data, uint8_t len)
{
    uint8_t crc = 0;
    for (unsigned i = 0; i < len; ++i)
        crc = kCrc8Table[uint8_t(crc ^ data[i])];
    return crc;
}

uint16_t CRC16(const uint8_t* data, uint16_t len, uint16_t init)
{
    uint16_t crc = init;
    for (unsigned i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}
