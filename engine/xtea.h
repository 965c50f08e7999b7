#pragma once
// XTEA as the radio protocol runs it: the standard round function and delta, but 64 cycles
// (128 Feistel rounds) instead of the usual 32. Where bytes are involved, words are read
// and written least significant byte first.
#include <cstdint>

// Enciphers / deciphers `n` words in place, two words per block (an odd last word is left
// as it is), with the key k[0..3].
void Encode(uint32_t* data, uint8_t n, const uint32_t key[4]);
void Decode(uint32_t* data, uint8_t n, const uint32_t key[4]);

// One block with an explicit cycle count; the protocol uses kXteaCycles. Kept separate so
// the cipher can be checked against the published 32-cycle vectors.
constexpr unsigned kXteaCycles = 64;
void xtea_encipher(uint32_t v[2], const uint32_t key[4], unsigned cycles);
void xtea_decipher(uint32_t v[2], const uint32_t key[4], unsigned cycles);

// One 8-byte block in place under a 16-byte key, both read least significant byte first.
void xtea_encipher_bytes(uint8_t block[8], const uint8_t key[16]);
void xtea_decipher_bytes(uint8_t block[8], const uint8_t key[16]);
