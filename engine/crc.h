#pragma once
// The radio protocol's two checksums: CRC-8/MAXIM (packets of the older revisions and
// multi-packet groups) and the reflected CRC-16 with polynomial 0xA001 (downlinks, with
// initial value 0xFFFF, i.e. CRC-16/MODBUS).
#include <cstdint>

// One CRC-8/MAXIM table step: the CRC of the single byte x from a zero register.
uint8_t CRC8byte(uint8_t x);

// CRC-8/MAXIM over len bytes (the length is an 8-bit count, as on the devices); 0 for len 0.
uint8_t CRC8(const uint8_t* data, uint8_t len);

// Reflected CRC-16 (0xA001), caller's initial value, no final XOR.
uint16_t CRC16(const uint8_t* data, uint16_t len, uint16_t init);
